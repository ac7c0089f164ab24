# Shared build settings and helpers for every library in the tree.

set(KEX_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(KEX_WERROR)
  list(APPEND KEX_WARNINGS -Werror)
endif()

if(KEX_SANITIZE OR KEX_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KEX_FUZZ)
  # Coverage feedback from every library, not only the fuzz targets' own files.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# kex_record_target(NAME KIND [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Records a target of ours for the include check (tools/include_check): its
# kind, the folder that defines it, its sources and its link line, in the
# order of definition, which runs lowest first. The records are written to
# ${PROJECT_BINARY_DIR}/kex_targets.tsv at the end of the configuration.
function(kex_record_target name kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(sources)
  foreach(source IN LISTS ARG_SOURCES)
    if(NOT source MATCHES "^\\$<")
      get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
      list(APPEND sources ${relative})
    endif()
  endforeach()
  string(JOIN "," sources ${sources})
  string(JOIN "," deps ${ARG_DEPS})
  string(JOIN "," private_deps ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY KEX_TARGET_RECORDS "${name}\t${kind}\t${folder}\t${sources}\t${deps}\t${private_deps}")
endfunction()

# Writes the records of kex_record_target; called once, after every folder.
function(kex_write_target_records)
  get_property(records GLOBAL PROPERTY KEX_TARGET_RECORDS)
  string(JOIN "\n" text ${records})
  file(WRITE ${PROJECT_BINARY_DIR}/kex_targets.tsv "${text}\n")
endfunction()

# kex_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library of our own: includes resolve from the repository root.
function(kex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KEX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  kex_record_target(${name} library SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
endfunction()

# kex_header_library(NAME HEADERS ... [DEPS ...])
# A library of headers only, an interface: whoever includes one declares it.
function(kex_header_library name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} INTERFACE ${ARG_HEADERS})
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  kex_record_target(${name} header SOURCES ${ARG_HEADERS} DEPS ${ARG_DEPS})
endfunction()

# kex_executable(NAME SOURCES ... DEPS ...): a program of ours.
function(kex_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KEX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  kex_record_target(${name} program SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
endfunction()

# kex_test(NAME SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest binary, its cases registered in CTest with the given labels.
# Tests run from the source folder of the library, so `testdata/` is at hand.
function(kex_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  kex_record_target(${name} test SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KEX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# True in OUT when every kex_* library among DEPS exists in this tree, so that
# benchmarks and fuzz targets of libraries not present are left out.
function(kex_deps_present out)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^kex_" AND NOT TARGET ${dep})
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# kex_benchmark(NAME SOURCES ... DEPS ...): a Google Benchmark binary under bench/.
function(kex_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  kex_record_target(${name} benchmark SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  if(NOT KEX_BENCH)
    return()
  endif()
  kex_deps_present(present ${ARG_DEPS})
  if(NOT present)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KEX_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# kex_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with
# KEX_FUZZ under clang. Each is also a CTest case (label "fuzz") that runs it
# for KEX_FUZZ_SECONDS over its seed corpus.
set(KEX_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")
if(KEX_FUZZ AND NOT TARGET kex_fuzzers)
  add_custom_target(kex_fuzzers)
endif()
function(kex_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;CORPUS" ${ARGN})
  kex_record_target(${name} fuzzer SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  if(NOT KEX_FUZZ)
    return()
  endif()
  kex_deps_present(present ${ARG_DEPS})
  if(NOT present)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kex_fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
            $<TARGET_FILE:${name}> -max_total_time=${KEX_FUZZ_SECONDS} -rss_limit_mb=2048
            -timeout=10 ${corpus} ${ARG_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz)
  file(MAKE_DIRECTORY ${corpus})
endfunction()
