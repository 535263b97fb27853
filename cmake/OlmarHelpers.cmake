# A folder joins the build once it has a CMakeLists.txt of its own.
function(olmar_add_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Every subfolder with a CMakeLists.txt joins the build, in name order.
function(olmar_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# olmar_add_stand_in(NAME [PUBLIC libs...] [PRIVATE libs...] [HEADERS_OF targets...])
# A platform stand-in in the current folder: a SHARED library of every
# src/*.cpp and src/*.c, with the headers under include/; while src/ holds no
# code, an INTERFACE library of the headers. PUBLIC libraries go with it
# either way, PRIVATE ones only into the code; HEADERS_OF takes only the
# headers of these targets, none of their code. The library has a versioned
# SONAME and exports its C interface only (a version script): no C++ symbol
# of its own code or of the static libraries in it. The global property
# OLMAR_STAND_INS lists the shared ones.
function(olmar_add_stand_in name)
  cmake_parse_arguments(S "" "" "PUBLIC;PRIVATE;HEADERS_OF" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  set(headers ${CMAKE_CURRENT_SOURCE_DIR}/include)
  foreach(other ${S_HEADERS_OF})
    list(APPEND headers $<TARGET_PROPERTY:${other},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  if(sources)
    add_library(${name} SHARED ${sources})
    target_include_directories(${name} PUBLIC ${headers} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${OLMAR_WARNINGS})
    target_link_libraries(${name} PUBLIC ${S_PUBLIC} PRIVATE ${S_PRIVATE})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                          VERSION ${OLMAR_PLATFORM_ABI}.${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
                          SOVERSION ${OLMAR_PLATFORM_ABI})
    set(map "${CMAKE_BINARY_DIR}/generated/${name}.map")
    configure_file(${CMAKE_SOURCE_DIR}/cmake/install/stand-in.map.in "${map}" @ONLY)
    target_link_options(${name} PRIVATE "LINKER:--version-script=${map}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${map}")
    set_property(GLOBAL APPEND PROPERTY OLMAR_STAND_INS ${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${headers})
    target_link_libraries(${name} INTERFACE ${S_PUBLIC})
  endif()
endfunction()

# olmar_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s])
# A GoogleTest program registered with CTest as one test per program, so that
# the per-program fixtures (processes started once) stay cheap.
function(olmar_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${OLMAR_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE OLMAR_BINARY_DIR="${CMAKE_BINARY_DIR}" OLMAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
    # Window tests also carry the label "gui": the test script runs them
    # after the others, on an otherwise idle machine.
    if("gui" IN_LIST T_RESOURCE_LOCK)
      list(APPEND T_LABELS gui)
    endif()
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # Tests of the threaded parts (label "threads") also run under
  # ThreadSanitizer; olmar_threaded_tests builds just them.
  if("threads" IN_LIST T_LABELS)
    add_dependencies(olmar_threaded_tests ${T_NAME})
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/MIDIDriverBundle.cmake)
