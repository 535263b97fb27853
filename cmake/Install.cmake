# The install step: lays the deliverables out at their installed locations,
#
#   /Applications/Olmar Control.app                            the control panel
#   /Applications/Olmar Uninstaller                            the uninstaller
#   /Library/Audio/MIDI Drivers/Kestrane1394MidiPlugin.bundle  the MIDI plug-in
#   /System/Library/Extensions/Kestrane1394Driver.kext         olmar-sim, in place of the kernel extension
#   /library/receipts/Olmar.pkg                                the installer's receipt
#   /opt/olmar/lib, /opt/olmar/bin                             the platform stand-ins, midiserver, midiclient
#
# The locations are absolute by nature, so the prefix is "/"; stage into a
# throw-away root with DESTDIR:  DESTDIR=/tmp/root cmake --install build
# The receipt is spelled with a lower-case "library" because that is where
# the uninstaller looks, on a file system that does not ignore case.
# Deliverables still missing from the build are left out.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Root of the installed layout" FORCE)
endif()

set(OLMAR_INSTALL_LIBDIR "opt/olmar/lib")
set(OLMAR_INSTALL_BINDIR "opt/olmar/bin")
set(OLMAR_APP_DIR "Applications/Olmar Control.app")
set(OLMAR_PLUGIN_DIR "Library/Audio/MIDI Drivers/Kestrane1394MidiPlugin.bundle")
set(OLMAR_KEXT_DIR "System/Library/Extensions/Kestrane1394Driver.kext")
set(OLMAR_RECEIPT_DIR "library/receipts/Olmar.pkg")
set(olmar_staging "${CMAKE_BINARY_DIR}/install")

# Installed programs find the stand-in libraries relative to themselves, so
# that a staged root works as well as the real one.
function(olmar_install_rpath target destination)
  file(RELATIVE_PATH rel "/${destination}" "/${OLMAR_INSTALL_LIBDIR}")
  if(rel STREQUAL "")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
  endif()
endfunction()

function(olmar_install_program target destination)
  if(TARGET ${target})
    olmar_install_rpath(${target} "${destination}")
    install(TARGETS ${target} RUNTIME DESTINATION "${destination}" LIBRARY DESTINATION "${destination}")
  endif()
endfunction()

# A bundle's Info.plist, from the shared template.
function(olmar_install_info_plist destination identifier name executable type)
  set(BUNDLE_IDENTIFIER ${identifier})
  set(BUNDLE_NAME ${name})
  if(executable STREQUAL "")
    set(BUNDLE_EXECUTABLE_ENTRY "")  # a receipt runs nothing
  else()
    set(BUNDLE_EXECUTABLE_ENTRY "\t<key>CFBundleExecutable</key>\n\t<string>${executable}</string>\n")
  endif()
  set(BUNDLE_TYPE ${type})
  string(MAKE_C_IDENTIFIER "${identifier}" file)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/install/Info.plist.in "${olmar_staging}/${file}.plist" @ONLY)
  install(FILES "${olmar_staging}/${file}.plist" DESTINATION "${destination}/Contents" RENAME Info.plist)
endfunction()

# ---- The platform stand-ins ---------------------------------------------------------
foreach(lib CoreFoundation IOKit CoreMIDI CoreAudio Carbon Security)
  if(TARGET ${lib})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      olmar_install_program(${lib} "${OLMAR_INSTALL_LIBDIR}")
    endif()
  endif()
endforeach()
olmar_install_program(olmar-alert "${OLMAR_INSTALL_LIBDIR}")  # StandardAlert looks beside libCarbon
olmar_install_program(midiserver "${OLMAR_INSTALL_BINDIR}")
olmar_install_program(midiclient "${OLMAR_INSTALL_BINDIR}")

# ---- The deliverables ---------------------------------------------------------------
olmar_install_program(olmar_uninstaller "Applications")

if(TARGET olmar_control)
  olmar_install_program(olmar_control "${OLMAR_APP_DIR}/Contents/MacOS")
  olmar_install_info_plist("${OLMAR_APP_DIR}" com.kestrane.olmarcontrol "Olmar Control" "Olmar Control" APPL)
endif()

if(TARGET Kestrane1394MidiPlugin)
  olmar_install_program(Kestrane1394MidiPlugin "${OLMAR_PLUGIN_DIR}/Contents/MacOS")
  # The bundle's own property list, as the plug-in's build lays it out.
  get_target_property(plugin_dir Kestrane1394MidiPlugin LIBRARY_OUTPUT_DIRECTORY)
  get_filename_component(plugin_contents "${plugin_dir}" DIRECTORY)
  install(FILES "${plugin_contents}/Info.plist" DESTINATION "${OLMAR_PLUGIN_DIR}/Contents")
endif()

foreach(sim olmar-sim olmar_sim)
  if(TARGET ${sim})
    olmar_install_program(${sim} "${OLMAR_KEXT_DIR}/Contents/MacOS")
    get_target_property(sim_name ${sim} OUTPUT_NAME)
    if(NOT sim_name)
      set(sim_name ${sim})
    endif()
    olmar_install_info_plist("${OLMAR_KEXT_DIR}" tc.TCTechnologies.driver.Kestrane1394Driver
                             Kestrane1394Driver "${sim_name}" KEXT)
  endif()
endforeach()

# The receipt goes last, once everything it stands for is in place.
olmar_install_info_plist("${OLMAR_RECEIPT_DIR}" com.kestrane.olmar.pkg Olmar "" BNDL)
