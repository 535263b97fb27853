# The install step: the Linux layout of cmake/InstallDirs.cmake, under
# CMAKE_INSTALL_PREFIX. Stage it with DESTDIR:
#   DESTDIR=/tmp/root cmake --install build --prefix /usr
# Components: "runtime" (everything a user runs) and "dev" (the stand-ins'
# headers, pkg-config files and unversioned library links).
# Deliverables still missing from the build are left out.

set(olmar_staging "${CMAKE_BINARY_DIR}/install")

# Installed programs and libraries find the stand-ins relative to themselves.
function(olmar_install_rpath target destination)
  file(RELATIVE_PATH rel "/${destination}" "/${OLMAR_INSTALL_PKGLIBDIR}")
  if(rel STREQUAL "")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
  endif()
endfunction()

function(olmar_install_program target destination)
  if(TARGET ${target})
    olmar_install_rpath(${target} "${destination}")
    install(TARGETS ${target} RUNTIME DESTINATION "${destination}" COMPONENT runtime
            LIBRARY DESTINATION "${destination}" COMPONENT runtime NAMELINK_COMPONENT dev)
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
  install(FILES "${olmar_staging}/${file}.plist" DESTINATION "${destination}/Contents" RENAME Info.plist
          COMPONENT runtime)
endfunction()

# ---- The platform stand-ins, with their headers and pkg-config files -------------------
# A pkg-config file finds the prefix from its own place, as the programs do.
file(RELATIVE_PATH PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
set(olmar_pc_requires_CoreMIDI "olmar-corefoundation")
set(olmar_pc_requires_CoreAudio "olmar-corefoundation")
set(olmar_pc_requires_Carbon "olmar-corefoundation")
set(olmar_pc_requires_IOKit "olmar-corefoundation")
set(olmar_pc_requires_Security "olmar-corefoundation")
foreach(lib CoreFoundation IOKit CoreMIDI CoreAudio Carbon Security)
  if(NOT TARGET ${lib})
    continue()
  endif()
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    olmar_install_program(${lib} "${OLMAR_INSTALL_PKGLIBDIR}")
    set(PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -l${lib}")
  else()
    set(PC_LIBS "")
  endif()
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/platform/${lib}/include/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/olmar"
          COMPONENT dev)
  string(TOLOWER "olmar-${lib}" PC_NAME)
  set(PC_LIB ${lib})
  set(PC_REQUIRES "${olmar_pc_requires_${lib}}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/install/olmar-platform.pc.in "${olmar_staging}/${PC_NAME}.pc" @ONLY)
  install(FILES "${olmar_staging}/${PC_NAME}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT dev)
endforeach()
if(TARGET olmar-alert)
  # StandardAlert looks beside libCarbon.
  olmar_install_program(olmar-alert "${OLMAR_INSTALL_PKGLIBDIR}")
endif()

# ---- The programs -----------------------------------------------------------------------
foreach(program midiserver midiclient olmar-sim olmar_control olmar_uninstaller)
  olmar_install_program(${program} "${CMAKE_INSTALL_BINDIR}")
endforeach()

if(TARGET Kestrane1394MidiPlugin)
  set(plugin_dir "${OLMAR_INSTALL_DRIVERSDIR}/Kestrane1394MidiPlugin.bundle")
  # midiserver loads a driver's code through the descriptor it checked
  # (/proc/self/fd/N), where $ORIGIN leads nowhere: the installed plug-in
  # carries no search path of its own, and the stand-ins it links are found
  # through midiserver's (an old-style DT_RPATH, which the loader also
  # applies to what a program loads).
  install(TARGETS Kestrane1394MidiPlugin LIBRARY DESTINATION "${plugin_dir}/Contents/MacOS" COMPONENT runtime)
  if(TARGET midiserver)
    target_link_options(midiserver PRIVATE "LINKER:--disable-new-dtags")
  endif()
  # The bundle's own property list, as the plug-in's build lays it out.
  get_target_property(plugin_build_dir Kestrane1394MidiPlugin LIBRARY_OUTPUT_DIRECTORY)
  get_filename_component(plugin_contents "${plugin_build_dir}" DIRECTORY)
  install(FILES "${plugin_contents}/Info.plist" DESTINATION "${plugin_dir}/Contents" COMPONENT runtime)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/InstallData.cmake)

# The receipt goes last, once everything it stands for is in place.
olmar_install_info_plist("${OLMAR_INSTALL_RECEIPTSDIR}/Olmar.pkg" com.kestrane.olmar.pkg Olmar "" BNDL)
