# Sorts a list of source paths by file name, so that a component's sources keep one order (and
# unity builds keep their batches) whichever folders they sit in.
function(kova_sort_by_file_name out)
  set(keyed "")
  foreach(path IN LISTS ARGN)
    get_filename_component(file_name ${path} NAME)
    list(APPEND keyed "${file_name}|${path}")
  endforeach()
  list(SORT keyed)
  list(TRANSFORM keyed REPLACE "^[^|]*\\|" "")
  set(${out} ${keyed} PARENT_SCOPE)
endfunction()

# kova_component(<name> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [BENCH_DEPS ...] [TEST_SHARDS n]
#                [TEST_ALONE filter] [TEST_APART filter] [TEST_COST n] [OWN_PCH] [OWN_TEST_PCH])
#
# One component folder: include/ (public), src/ (implementation), tests/*_test.cpp (one
# GoogleTest program registered with ctest), bench/*_bench.cpp (built with KOVA_BENCH).
# Defines the target kova_<name> with the alias kova::<name>. TEST_SHARDS registers a long test
# program as n ctest entries, each running its share of the tests, so that ctest -j runs them
# side by side; TEST_ALONE (a GoogleTest filter) takes tests that mostly wait out their limits
# into an entry of their own (<name>.alone), so that no shard waits for them; TEST_APART (a
# GoogleTest filter) takes tests that keep many processes busy (the page readers' floods) into one
# more entry (<name>.apart), where they run one after another rather than side by side in the
# shards, starving each other and their neighbours of processor. Sharded entries
# start before the others: they are the longest. TEST_COST puts an unsharded program that runs for
# minutes ahead of the short ones (ctest starts the costliest first), so that it does not start
# last and run on alone. The library reuses the precompiled standard headers (kova_lib_pch);
# OWN_PCH leaves them out, for a component that precompiles a header of its own or compiles with
# optimisation flags of its own, which the shared header does not fit. OWN_TEST_PCH gives
# the test program a precompiled header of its own (GoogleTest's, to which the component adds its
# shared headers).
function(kova_component name)
  cmake_parse_arguments(K "OWN_PCH;OWN_TEST_PCH" "TEST_SHARDS;TEST_ALONE;TEST_APART;TEST_COST" "DEPS;PRIVATE_DEPS;TEST_DEPS;BENCH_DEPS" ${ARGN})
  set(target kova_${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  kova_sort_by_file_name(sources ${sources})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${K_DEPS} PRIVATE kova_warnings ${K_PRIVATE_DEPS})
    if(NOT K_OWN_PCH)
      target_precompile_headers(${target} REUSE_FROM kova_lib_pch)
      target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Check>>:${KOVA_LATE_WARNINGS}>")
      if(CCACHE_PROGRAM)
        set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${KOVA_PCH_LAUNCHER})
      endif()
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${K_DEPS})
  endif()
  add_library(kova::${name} ALIAS ${target})

  # Tests may sit in one folder per feature area (app/tests/<area>/).
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  kova_sort_by_file_name(tests ${tests})
  if(tests)
    add_executable(${target}_tests ${tests})
    target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${target}_tests PRIVATE ${target} ${K_TEST_DEPS} kova_warnings
                          GTest::gmock kova_test_main)
    target_compile_definitions(${target}_tests PRIVATE
      KOVA_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
      KOVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
    if(K_OWN_TEST_PCH)
      kova_use_test_pch(${target}_tests OWN)
    else()
      kova_use_test_pch(${target}_tests)
    endif()
    if(K_TEST_SHARDS)
      set(apart "")
      foreach(group ALONE APART)
        if(K_TEST_${group})
          string(TOLOWER ${group} entry)
          add_test(NAME ${name}.${entry} COMMAND ${target}_tests --gtest_brief=1 --gtest_filter=${K_TEST_${group}})
          set_tests_properties(${name}.${entry} PROPERTIES TIMEOUT 900 COST 1000)
          list(APPEND apart ${K_TEST_${group}})
        endif()
      endforeach()
      set(rest "")
      if(apart)
        list(JOIN apart ":" apart)
        set(rest "GTEST_FILTER=-${apart}")
      endif()
      math(EXPR last "${K_TEST_SHARDS} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${name}.${shard} COMMAND ${target}_tests --gtest_brief=1)
        set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT 900 COST 100
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${K_TEST_SHARDS};GTEST_SHARD_INDEX=${shard};${rest}")
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${target}_tests --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES TIMEOUT 900)
      if(K_TEST_COST)
        set_tests_properties(${name} PROPERTIES COST ${K_TEST_COST})
      endif()
    endif()
  endif()

  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(benches AND KOVA_BENCH)
    add_executable(${target}_bench ${benches})
    target_include_directories(${target}_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target}_bench PRIVATE ${target} ${K_BENCH_DEPS} kova_warnings
                          kova::benchkit benchmark::benchmark_main)
    target_compile_definitions(${target}_bench PRIVATE
      KOVA_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
  endif()
endfunction()

# kova_unity_build(<target>...)
#
# Builds the targets as unity builds: their sources compile in batches, so the headers they
# share are parsed once per batch rather than once per source. For targets whose sources are
# many and share heavy headers, and whose file-local names do not clash; a source that does
# clash stays out with the SKIP_UNITY_BUILD_INCLUSION source property.
option(KOVA_UNITY_BUILD "Build the components that allow it as unity builds" ON)
function(kova_unity_build)
  if(NOT KOVA_UNITY_BUILD)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    # A test program is left out when its component has no tests.
    if(NOT TARGET ${target})
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # GCC warns when a coroutine frame holds a file-local type and the frame's function is not
    # in the main file; in a unity build no source is the main file, so every such frame would
    # warn although each source is still compiled once.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()

# kova_bounded_decimal(<target> <source>...)
#
# The sources of the target that may use Decimal's aborting operators (kova::bounded_decimal),
# because their operands are constants or bounded. Each compiles alone, outside any unity batch,
# so its opt-in never reaches another source; nor does it use the target's precompiled header,
# which was built without the opt-in.
function(kova_bounded_decimal target)
  foreach(source IN LISTS ARGN)
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_DEFINITIONS KOVA_BOUNDED_DECIMAL SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()
