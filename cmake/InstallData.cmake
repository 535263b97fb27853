# The install step's data: man pages, bash completion, the systemd user
# units and the desktop entry of Olmar Control (see cmake/InstallDirs.cmake).

foreach(page midiserver.1 midiclient.1 olmar-sim.1 "Olmar Control.1" "Olmar Uninstaller.1")
  install(FILES "${CMAKE_SOURCE_DIR}/man/${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT runtime)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/midiclient
              ${CMAKE_SOURCE_DIR}/packaging/bash-completion/olmar-sim
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" COMPONENT runtime)

# The units name the programs by their installed paths.
foreach(unit olmar-sim.service midiserver.service)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/${unit}.in "${olmar_staging}/${unit}" @ONLY)
  install(FILES "${olmar_staging}/${unit}" DESTINATION "${OLMAR_INSTALL_USERUNITDIR}" COMPONENT runtime)
endforeach()

install(FILES "${CMAKE_SOURCE_DIR}/packaging/Olmar Control.desktop" DESTINATION "${OLMAR_INSTALL_APPSDIR}"
        COMPONENT runtime)
