# olmar_add_midi_driver_bundle(TARGET name PLIST Info.plist.in SOURCES ...
#                              [LIBS ...] [DIRECTORY dir] [EXECUTABLE file])
# Builds a MIDI driver as a MODULE library laid out as a bundle:
#   DIRECTORY/EXECUTABLE.bundle/Contents/Info.plist   (PLIST, configured with @ONLY)
#   DIRECTORY/EXECUTABLE.bundle/Contents/MacOS/EXECUTABLE
# DIRECTORY defaults to the folder midiserver is pointed at by the demo,
# build/lib/MIDI Drivers; EXECUTABLE defaults to TARGET. The property list
# can say @BUNDLE_EXECUTABLE@ for CFBundleExecutable.
#
# midiserver loads code only from what no one but root and its user can
# write, up to /: the build takes group and others' write away from the
# bundle, what is in it and the tree's own folders on the way to it (a
# checkout or build made under umask 002 has them group-writable).
set(OLMAR_MIDI_DRIVERS_DIR "${CMAKE_BINARY_DIR}/lib/MIDI Drivers" CACHE INTERNAL "where driver bundles are built")

function(olmar_add_midi_driver_bundle)
  cmake_parse_arguments(B "" "TARGET;PLIST;DIRECTORY;EXECUTABLE" "SOURCES;LIBS" ${ARGN})
  if(NOT B_DIRECTORY)
    set(B_DIRECTORY "${OLMAR_MIDI_DRIVERS_DIR}")
  endif()
  if(NOT B_EXECUTABLE)
    set(B_EXECUTABLE ${B_TARGET})
  endif()
  set(bundle "${B_DIRECTORY}/${B_EXECUTABLE}.bundle")
  add_library(${B_TARGET} MODULE ${B_SOURCES})
  target_link_libraries(${B_TARGET} PRIVATE CoreMIDI CoreFoundation ${B_LIBS})
  target_compile_options(${B_TARGET} PRIVATE ${OLMAR_WARNINGS})
  set_target_properties(${B_TARGET} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${B_EXECUTABLE}
    LIBRARY_OUTPUT_DIRECTORY "${bundle}/Contents/MacOS")
  set(BUNDLE_EXECUTABLE ${B_EXECUTABLE})
  configure_file(${B_PLIST} "${bundle}/Contents/Info.plist" @ONLY)
  set(folders "${bundle}/Contents/Info.plist")
  set(at "${bundle}/Contents")
  while(TRUE)
    string(FIND "${at}/" "${CMAKE_BINARY_DIR}/" in_build)
    string(FIND "${at}/" "${CMAKE_SOURCE_DIR}/" in_source)
    if(NOT in_build EQUAL 0 AND NOT in_source EQUAL 0)
      break()
    endif()
    list(APPEND folders "${at}")
    get_filename_component(at "${at}" DIRECTORY)
  endwhile()
  execute_process(COMMAND chmod go-w ${folders})
  add_custom_command(TARGET ${B_TARGET} POST_BUILD
    COMMAND chmod go-w "${bundle}/Contents/MacOS" "$<TARGET_FILE:${B_TARGET}>" VERBATIM)
endfunction()
