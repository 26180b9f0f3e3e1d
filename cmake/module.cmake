# tessaline_module(NAME DEPS...): one library from the sources of the current
# folder (subfolders included), and one GoogleTest executable NAME_tests from
# its *_test.cc files. Test fixtures are reached through TESSALINE_TESTDATA
# (the folder's source directory), TESSALINE_SOURCE_ROOT (the project's, for
# helpers shared between folders) and TESSALINE_THIRD_PARTY (the test suites
# kept in third_party/).
function(tessaline_module name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "(_test\\.cc|_fuzz\\.cc|/main\\.cc|/testdata/.*)$")
  # Calls into one platform's own API live in files named for it.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cc$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cc$")
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      TESSALINE_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}"
      TESSALINE_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
      TESSALINE_THIRD_PARTY="${PROJECT_SOURCE_DIR}/third_party"
      TESSALINE_BINARY="${PROJECT_BINARY_DIR}/tessaline-watch")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# tessaline_fuzz_target(NAME SOURCE LIBRARY): the libFuzzer target NAME_fuzz
# in the build that scripts/fuzz configures (sanitizers, clang's libFuzzer
# runtime); in an ordinary build, where that runtime is installed, a CTest
# run of it for 15 seconds.
set(TESSALINE_FUZZER_RUNTIME "" CACHE FILEPATH "libFuzzer runtime to link the fuzz targets with")
find_program(CLANGXX_14 clang++-14)
function(tessaline_fuzz_target name source library)
  if(TESSALINE_FUZZER_RUNTIME)
    add_executable(${name}_fuzz ${source} ${PROJECT_SOURCE_DIR}/core/testing/trace_cmp_fuzz.cc)
    target_link_libraries(${name}_fuzz PRIVATE ${library} ${TESSALINE_FUZZER_RUNTIME})
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  elseif(CLANGXX_14)
    add_test(NAME ${name}_fuzz COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz ${name} 15 ${PROJECT_BINARY_DIR}/fuzz)
    # The runs share one sanitizer build, which each brings up to date first.
    set_tests_properties(${name}_fuzz PROPERTIES TIMEOUT 900 LABELS fuzz RESOURCE_LOCK fuzz_build)
  endif()
endfunction()
