# zr_module(NAME [DEPS libs...])
#   One static library per top-level folder: every .cpp/.c below the folder except
#   tests/, bench/, fuzz/, prog/ and tools/. Public headers live in <folder>/include.
#   tests/*.cpp      -> one GoogleTest program <name>_tests, registered with CTest; every test
#                       program and benchmark also sees the shared helpers of zp/tests/support
#   bench/*.cpp      -> one Google Benchmark program per file (built, not run by CTest)
#   fuzz/*.cpp       -> one libFuzzer program per file when ZR_FUZZ is on
function(zr_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "^${dir}/(tests|bench|fuzz|prog|tools)/")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir})
  target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${dir} ${dir}/tests ${CMAKE_SOURCE_DIR}/zp/tests/support)
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE ZR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               ZR_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES TIMEOUT 300)
  endif()

  if(benchmark_FOUND AND ZR_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    foreach(b ${benches})
      get_filename_component(bn ${b} NAME_WE)
      add_executable(bench_${name}_${bn} ${b})
      target_include_directories(bench_${name}_${bn} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/zp/tests/support)
      target_link_libraries(bench_${name}_${bn} PRIVATE ${name} ${M_TEST_DEPS} benchmark::benchmark)
    endforeach()
  endif()

  if(ZR_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(fn ${f} NAME_WE)
      add_executable(fuzz_${name}_${fn} ${f})
      target_include_directories(fuzz_${name}_${fn} PRIVATE ${dir})
      target_compile_options(fuzz_${name}_${fn} PRIVATE -fsanitize=fuzzer,address)
      target_link_options(fuzz_${name}_${fn} PRIVATE -fsanitize=fuzzer,address)
      target_link_libraries(fuzz_${name}_${fn} PRIVATE ${name})
    endforeach()
  endif()
endfunction()
