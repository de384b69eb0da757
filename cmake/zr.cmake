# zr_module(NAME [DEPS libs...] [EXCLUDE files...])
#   One static library per top-level folder: every .cpp/.c below the folder except
#   tests/, bench/, fuzz/, prog/ and tools/ and the EXCLUDE files (paths inside the folder, built
#   as a library of their own). Public headers live in <folder>/include.
#   tests/*.cpp      -> one GoogleTest program <name>_tests, registered with CTest as SHARDS entries
#                       (see zr_gtest_shards; default 2); every test program and benchmark also sees
#                       the shared helpers of zp/tests/support
#   bench/*.cpp      -> one Google Benchmark program per file (built, not run by CTest)
#   fuzz/*.cpp       -> one libFuzzer program per file when ZR_FUZZ is on (every library of a
#                       ZR_FUZZ tree carries the coverage hooks, see CMakeLists.txt)
# zr_gtest_shards(TARGET [COUNT])
#   Registers a GoogleTest program with CTest as COUNT entries <target>/<i>, each one process that
#   runs its share of the program's tests through GoogleTest's own sharding (GTEST_TOTAL_SHARDS and
#   GTEST_SHARD_INDEX). One process per test cost more than most tests do (program start, resource
#   image, sanitizer start-up), and every program has to pass whole in one process anyway; the shards
#   still let CTest spread a long program over the cores.
# ZR_TEST_SLOT: the prefix of every CTest entry's command. It waits for one of the test slots of
#   the cores the run may use (scripts/testlib/test_slot.py), shared by every run on the machine, so
#   that two runs at once do not put four times as many tests on each core as one run does.
set(ZR_TEST_SLOT /usr/bin/python3 -S ${CMAKE_SOURCE_DIR}/scripts/testlib/test_slot.py)

function(zr_gtest_shards target)
  set(count ${ARGN})
  if(NOT count)
    set(count 2)
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}/${i} COMMAND ${ZR_TEST_SLOT} $<TARGET_FILE:${target}> --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}/${i} PROPERTIES TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${count};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# zr_script_test(NAME SCRIPT [PARTS n] [TIMEOUT s] [ARGS ...])
#   A Python unittest script as CTest entries: one, or with PARTS n the entries NAME/0 .. NAME/n-1,
#   each running its part of the script's tests in a process of its own (scripts/testlib/run_part.py
#   deals whole test classes out, or single tests when the script has fewer classes than parts).
#   Script tests mostly wait on the programs they drive, so parts of a slow one run side by side.
# COST: about how many seconds the test takes in the sanitized tree during a whole-suite run on a
# loaded machine (the scale of scripts/test-costs.txt); CTest starts the costly ones first, so that
# on a machine with few cores a long scan does not begin when everything else is done. CTest keeps
# to this figure over the tree's own timings, so it has to follow the test's time.
function(zr_script_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;PARTS;TIMEOUT;COST" "ARGS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The limit is there to end a test that hangs, not to judge its speed: a sanitized tree runs the
  # same programs several times slower, beside each other on a loaded machine, and a long script
  # test that takes its time there is no hang.
  if(ZR_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 3")
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  if(NOT T_PARTS OR T_PARTS EQUAL 1)
    add_test(NAME ${T_NAME} COMMAND ${ZR_TEST_SLOT} /usr/bin/python3 ${T_SCRIPT} ${T_ARGS})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST})
    return()
  endif()
  math(EXPR last "${T_PARTS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${T_NAME}/${i}
             COMMAND ${ZR_TEST_SLOT} /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/testlib/run_part.py ${i}/${T_PARTS}
                     ${T_SCRIPT} ${T_ARGS})
    set_tests_properties(${T_NAME}/${i} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST})
  endforeach()
endfunction()

# Unity builds (ZR_UNITY, on in the test trees) compile the sources of a target in batches; the files
# named in cmake/unity-separate.txt compile on their own.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity-separate.txt ZR_UNITY_SEPARATE REGEX "^[^#]")
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/unity-separate.txt)
function(zr_unity_separate)
  foreach(f ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    if(rel IN_LIST ZR_UNITY_SEPARATE)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

set(ZR_SAMPLED_TESTS zp/tests/crash_test.cpp app/tests/stall_detector_test.cpp)

# zr_gtest_program(TARGET SOURCES files... LIBS libs... [SHARDS n])
#   One GoogleTest program of a folder (the folder's own, or one that links a part of it alone), built
#   and registered as zr_module builds <name>_tests.
function(zr_gtest_program target)
  cmake_parse_arguments(P "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  zr_unity_separate(${P_SOURCES})
  add_executable(${target} ${P_SOURCES})
  target_include_directories(${target} PRIVATE ${dir} ${dir}/tests ${CMAKE_SOURCE_DIR}/zp/tests/support)
  target_link_libraries(${target} PRIVATE ${P_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE ZR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             ZR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ZR_CI_TREE)
    # The tests' own code runs for moments while the code under test keeps its optimised build:
    # unoptimised, a test program compiles in about four fifths of -O1's time in the plain tree
    # and a third of it under the sanitizers (the test programs are most of either tree's build).
    target_compile_options(${target} PRIVATE -O0)
    if(ZR_TEST_LAUNCHER)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${ZR_TEST_LAUNCHER}")
    endif()
    # Tests that find their own spinning function in a stack sample need it built as the code
    # under test is: unoptimised, the loop lies past the function's first bytes and the spin
    # calls out of it.
    foreach(t ${P_SOURCES})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${t})
      if(rel IN_LIST ZR_SAMPLED_TESTS)
        set_source_files_properties(${t} PROPERTIES COMPILE_OPTIONS -O1)
      endif()
    endforeach()
  endif()
  zr_gtest_shards(${target} ${P_SHARDS})
endfunction()

function(zr_module name)
  cmake_parse_arguments(M "" "SHARDS" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER srcs EXCLUDE REGEX "^${dir}/(tests|bench|fuzz|prog|tools)/")
  # Sources that a library of their own below this one holds (EXCLUDE: paths inside the folder),
  # and the rooms: subfolders with a CMakeLists.txt of their own (zr_room).
  foreach(x ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${x})
  endforeach()
  file(GLOB rooms LIST_DIRECTORIES true ${dir}/*)
  foreach(room ${rooms})
    if(IS_DIRECTORY ${room} AND EXISTS ${room}/CMakeLists.txt)
      list(FILTER srcs EXCLUDE REGEX "^${room}/")
    endif()
  endforeach()
  zr_unity_separate(${srcs})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir})
  target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(tests)
    zr_gtest_program(${name}_tests SHARDS "${M_SHARDS}" SOURCES ${tests} LIBS ${name} ${M_TEST_DEPS})
  endif()

  zr_bench_and_fuzz(${name} ${dir} ${M_TEST_DEPS})
endfunction()

# zr_bench_and_fuzz(TARGET DIR [LIBS...])
#   The benchmark programs of DIR/bench/*.cpp (bench_<TARGET>_<file>, in trees with benchmarks) and
#   the libFuzzer programs of DIR/fuzz/*.cpp (fuzz_<TARGET>_<file>, in a ZR_FUZZ tree), linked with
#   TARGET and LIBS. The libraries already carry the coverage hooks and AddressSanitizer
#   (CMakeLists.txt); a fuzz program adds libFuzzer's main and driver.
function(zr_bench_and_fuzz target dir)
  if(benchmark_FOUND AND ZR_BENCH AND NOT ZR_CI_TREE)
    file(GLOB benches CONFIGURE_DEPENDS ${dir}/bench/*.cpp)
    foreach(b ${benches})
      get_filename_component(bn ${b} NAME_WE)
      add_executable(bench_${target}_${bn} ${b})
      target_include_directories(bench_${target}_${bn} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/zp/tests/support)
      target_link_libraries(bench_${target}_${bn} PRIVATE ${target} ${ARGN} benchmark::benchmark)
    endforeach()
  endif()
  if(ZR_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*.cpp)
    foreach(f ${fuzzers})
      get_filename_component(fn ${f} NAME_WE)
      add_executable(fuzz_${target}_${fn} ${f})
      target_include_directories(fuzz_${target}_${fn} PRIVATE ${dir})
      target_compile_options(fuzz_${target}_${fn} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${target}_${fn} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(fuzz_${target}_${fn} PRIVATE ${target})
    endforeach()
  endif()
endfunction()

# zr_room(NAME [DEPS libs...])
#   A room of a folder: the library <folder>_<NAME> of the subfolder NAME, with its sources in src/,
#   its public headers in include/ (<folder>/<NAME>/...) and its GoogleTest program from tests/*.cpp.
#   It calls into its folder's library, and into the rooms below it, through their public headers
#   (the README's "Inside" table of the folder orders them; scripts/check_layers.py checks it). A
#   room whose subsystem has not moved in yet has no sources: an interface library of its headers.
#   Its tests also see the folder's tests/ (the shared fixtures); its bench/*.cpp and fuzz/*.cpp
#   become programs as zr_module makes them (bench_<folder>_<NAME>_<file>, fuzz_<folder>_<NAME>_<file>).
#   TEST_DEPS: further libraries of the test program.
function(zr_room name)
  cmake_parse_arguments(R "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(parent ${dir} DIRECTORY)
  get_filename_component(folder ${parent} NAME)
  set(target ${folder}_${name})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(srcs)
    zr_unity_separate(${srcs})
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${target} PUBLIC ${R_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${R_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(tests)
    zr_gtest_program(${target}_tests SOURCES ${tests} LIBS ${target} ${R_TEST_DEPS})
    target_include_directories(${target}_tests PRIVATE ${parent}/tests)
  endif()

  zr_bench_and_fuzz(${target} ${dir})
endfunction()
