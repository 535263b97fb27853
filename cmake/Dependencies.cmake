# Each dependency comes from a Debian package; a missing one stops the
# configure with the package to install (scripts/setup.sh installs them all).
find_package(Threads REQUIRED)
find_package(PkgConfig)

macro(olmar_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR "${what} was not found: install the Debian package '${package}' (scripts/setup.sh installs every package the project needs).")
  endif()
endmacro()

if(NOT PkgConfig_FOUND)
  message(FATAL_ERROR "pkg-config was not found: install the Debian package 'pkg-config'.")
endif()

pkg_check_modules(PLIST IMPORTED_TARGET libplist-2.0)
olmar_require(PLIST_FOUND "libplist" "libplist-dev")

find_package(JUCE CONFIG QUIET)
if(JUCE_FOUND AND JUCE_VERSION VERSION_LESS 7)
  set(JUCE_FOUND FALSE)
endif()
olmar_require(JUCE_FOUND "JUCE 7" "juce-modules-source")

if(OLMAR_BUILD_TESTS)
  find_package(GTest QUIET)
  olmar_require(GTest_FOUND "GoogleTest" "libgtest-dev")
endif()
if(OLMAR_BUILD_BENCH)
  find_package(benchmark QUIET)
  olmar_require(benchmark_FOUND "Google Benchmark" "libbenchmark-dev")
  # alsa-lib's MIDI encoder is the peer the input path is measured against.
  pkg_check_modules(ALSA IMPORTED_TARGET alsa)
  olmar_require(ALSA_FOUND "alsa-lib" "libasound2-dev")
endif()

# Debian's JUCE decodes images with the system's libraries, not its own copies.
pkg_check_modules(JUCE_IMAGE_LIBS IMPORTED_TARGET libpng zlib libjpeg)
olmar_require(JUCE_IMAGE_LIBS_FOUND "libpng, zlib and libjpeg" "libpng-dev zlib1g-dev libjpeg-dev")

pkg_check_modules(JACK IMPORTED_TARGET jack)
olmar_require(JACK_FOUND "JACK" "libjack-jackd2-dev")

# The JUCE modules are compiled once, into one static library that every
# target with a window links (the control panel, the alert dialog).
add_library(olmar_juce STATIC)
target_link_libraries(olmar_juce
  PRIVATE
    juce::juce_gui_basics
    juce::juce_graphics
    juce::juce_events
    juce::juce_core
    juce::juce_data_structures
  PUBLIC
    PkgConfig::JUCE_IMAGE_LIBS
    juce::juce_recommended_config_flags
    juce::juce_recommended_lto_flags)
target_compile_definitions(olmar_juce
  PUBLIC
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_STANDALONE_APPLICATION=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
target_include_directories(olmar_juce INTERFACE
  $<TARGET_PROPERTY:olmar_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(olmar_juce INTERFACE
  $<TARGET_PROPERTY:olmar_juce,COMPILE_DEFINITIONS>)
set_target_properties(olmar_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
