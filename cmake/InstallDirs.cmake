# Where the installed layout puts things (GNU install directories), and the
# header that hands these folders to the programs:
#
#   bin/                               midiserver, midiclient, olmar-sim, Olmar Control, Olmar Uninstaller
#   lib/olmar/                         the platform stand-ins and olmar-alert (private to Olmar)
#   lib/olmar/MIDI Drivers/            Kestrane1394MidiPlugin.bundle, in its bundle form
#   include/olmar/, LIBDIR/pkgconfig/  the stand-ins' headers and pkg-config files
#   share/olmar/receipts/Olmar.pkg     the installer's receipt, which the uninstaller looks for
#   share/man, share/bash-completion, share/applications, lib/systemd/user
#
# The programs find these folders from their own place (bin/ under the
# prefix), so a tree staged with DESTDIR runs where it lies; the prefix
# given at build time is the fallback.
# A build folder configured before this layout has "/" forced as its prefix
# (and GNUInstallDirs' folders for "/"): back to CMake's default.
get_property(olmar_prefix_help CACHE CMAKE_INSTALL_PREFIX PROPERTY HELPSTRING)
if(olmar_prefix_help STREQUAL "Root of the installed layout")
  set(CMAKE_INSTALL_PREFIX "/usr/local" CACHE PATH "Install path prefix" FORCE)
  foreach(dir BINDIR SBINDIR LIBEXECDIR SYSCONFDIR SHAREDSTATEDIR LOCALSTATEDIR RUNSTATEDIR LIBDIR INCLUDEDIR
              OLDINCLUDEDIR DATAROOTDIR DATADIR INFODIR LOCALEDIR MANDIR DOCDIR)
    unset(CMAKE_INSTALL_${dir} CACHE)
  endforeach()
endif()
include(GNUInstallDirs)

# lib/olmar, not the multiarch library folder: what is there is private to
# Olmar, found by RUNPATH and by the programs themselves.
set(OLMAR_INSTALL_PKGLIBDIR "lib/olmar")
set(OLMAR_INSTALL_DRIVERSDIR "${OLMAR_INSTALL_PKGLIBDIR}/MIDI Drivers")
set(OLMAR_INSTALL_PKGDATADIR "${CMAKE_INSTALL_DATADIR}/olmar")
set(OLMAR_INSTALL_RECEIPTSDIR "${OLMAR_INSTALL_PKGDATADIR}/receipts")
set(OLMAR_INSTALL_APPSDIR "${CMAKE_INSTALL_DATADIR}/applications")
set(OLMAR_INSTALL_USERUNITDIR "lib/systemd/user" CACHE STRING "systemd user units, under the prefix")

foreach(dir BINDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${dir} must lie under the prefix (a relative path): the programs find their folders from their own place")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/install/OlmarInstallDirs.h.in
               ${CMAKE_BINARY_DIR}/generated/OlmarInstallDirs.h @ONLY)
