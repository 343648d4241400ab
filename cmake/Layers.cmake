# One static library per layer, made of every .cpp in its folder (program
# entry points live in src/programs/); with RECURSE its sub-folders too. New
# modules need no CMake edit.
function(brimlow_layer name dir)
  cmake_parse_arguments(L "RECURSE" "" "LIBS" ${ARGN})
  set(glob GLOB)
  if(L_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# A program beside the others in the install's app folder.
function(brimlow_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/app)
  install(TARGETS ${name} RUNTIME DESTINATION app)
  set_property(GLOBAL APPEND PROPERTY BRIMLOW_INSTALLED_PROGRAMS ${name})
endfunction()

# A target that runs `cmake --install` of this build (the whole-system tests
# and timings): every installed program is built before it.
function(brimlow_needs_installed_programs target)
  get_property(programs GLOBAL PROPERTY BRIMLOW_INSTALLED_PROGRAMS)
  add_dependencies(${target} ${programs})
  target_compile_definitions(${target} PRIVATE
    BRIMLOW_CMAKE="${CMAKE_COMMAND}" BRIMLOW_BUILD_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# One GoogleTest binary per test folder; every *_test.cpp in it, with RECURSE
# in its sub-folders too.
function(brimlow_test_folder name dir)
  cmake_parse_arguments(T "RECURSE" "" "LIBS" ${ARGN})
  set(glob GLOB)
  if(T_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  file(${glob} helpers CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER helpers EXCLUDE REGEX "_test\\.cpp$")
  # Each test program keeps its temporaries in a folder of its own.
  add_executable(${name} ${sources} ${helpers} ${PROJECT_SOURCE_DIR}/tests/support/own_temp_dir.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # The code under test keeps its optimisation; the tests themselves compile
  # a third faster without the optimiser's full work.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  target_compile_definitions(${name} PRIVATE
    BRIMLOW_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    BRIMLOW_APP_DIR="${PROJECT_BINARY_DIR}/app")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
