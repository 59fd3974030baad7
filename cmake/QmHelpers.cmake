# Build conventions shared by every library: language level, warnings, sanitizers, and the
# helpers that declare libraries, tests, fuzz targets and benchmarks.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

find_program(QM_CCACHE ccache)
if(QM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_CCACHE})
endif()

# Build speed. With clang, libraries and test programs take the common standard headers and
# fmt (test programs also GoogleTest and GoogleMock) from a precompiled header, one per kind
# and tree: a small file then compiles in a third of the time. GCC reads its precompiled
# headers whole (100 MB and more here), which costs about what it saves, so it is off there.
# Links go through mold when it is installed. Libraries, test programs and benchmarks compile
# in unity batches (several files a translation unit, so the standard, GoogleTest's and the
# project's headers are read once a batch, not once a file); the files of one target must then
# share no file-local name, or one file's helper silently stands in for another's overload. A
# target whose files cannot share a unit opts out with NO_UNITY in its qm_library or qm_test; a
# single file with SKIP_UNITY_BUILD_INCLUSION.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(qm_pch_default ON)
else()
  set(qm_pch_default OFF)
endif()
option(QM_PCH "precompile the headers the libraries and test programs share" ${qm_pch_default})
option(QM_UNITY "compile libraries, test programs and benchmarks in unity batches" ON)
set(QM_UNITY_BATCH_SIZE 16 CACHE STRING "files per unity batch")
find_program(QM_MOLD mold)
if(QM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Flags for our own code only; imported targets come in as system headers and keep theirs.
add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE -Wall -Wextra -Wnon-virtual-dtor
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local>
  # libstdc++ 12 calls its own deprecated get_temporary_buffer from stable_sort, which
  # clang 19 reports; the g++ tree still reports deprecations in our code.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)
if(QM_WERROR)
  target_compile_options(qm_warnings INTERFACE -Werror)
endif()
# Bounds-checked standard containers in the everyday build: a stray index fails loudly.
target_compile_definitions(qm_warnings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
# Threads for every target, not only those linking a thread library: the compilers refuse a
# precompiled header built without -pthread (or the _REENTRANT it defines, which SDL's flags
# add too) in a file compiled with it, and every target reuses one.
target_compile_options(qm_warnings INTERFACE -pthread)

if(QM_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QM_SANITIZE needs clang (configure with CXX=clang++-19)")
  endif()
  set(QM_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${QM_SANITIZER_FLAGS})
  add_link_options(${QM_SANITIZER_FLAGS})
  # Coverage counters in every object of this tree, so that each fuzz target is guided by the
  # code it reaches, not only by its own file. Only compiled in: test programs link as before
  # (the sanitizer runtime answers the counters' calls), and fuzz targets add libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Sanitizer and fuzzer reports need file and line only; full debug information costs a
  # good part of this tree's compile time.
  add_compile_options($<$<CONFIG:Debug>:-gline-tables-only>)
endif()

# A library that needs a GPU, a window or the network stack stays out of the sanitizer build.
# A macro, so that return() leaves the calling CMakeLists.txt.
macro(qm_skip_in_sanitizer_build)
  if(QM_SANITIZE)
    return()
  endif()
endmacro()

# Compiles `target`'s files in unity batches unless `refused`, when QM_UNITY is on. Files of
# one batch share one translation unit, so their file-local names (anonymous namespaces,
# statics, file-scope aliases and macros) must not clash.
function(qm_unity target refused)
  if(QM_UNITY AND NOT refused)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${QM_UNITY_BATCH_SIZE})
  endif()
endfunction()

# The headers nearly every file of this project includes, the heavy ones first.
set(QM_PCH_HEADERS <fmt/format.h>
  <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <optional> <span> <sstream> <string> <string_view> <utility> <variant> <vector>)

# Gives `target` the precompiled header of its kind (`library`: static libraries; `test`:
# test programs). Each kind's header is built once a tree, by an object library compiled with
# that kind's flags, and reused: GCC and clang accept a precompiled header only under the same
# code-generation flags (position-independent code for libraries, executables for tests).
function(qm_use_pch target kind)
  if(NOT QM_PCH)
    return()
  endif()
  set(holder qm_pch_${kind})
  if(NOT TARGET ${holder})
    add_library(${holder} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(${holder} PRIVATE qm_warnings fmt::fmt)
    set(headers ${QM_PCH_HEADERS})
    if(kind STREQUAL "test")
      set_target_properties(${holder} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${holder} PRIVATE -fPIE)
      target_link_libraries(${holder} PRIVATE GTest::gmock GTest::gtest)
      list(PREPEND headers <gmock/gmock.h> <gtest/gtest.h>)
    endif()
    target_precompile_headers(${holder} PRIVATE ${headers})
    qm_ccache_pch(${holder})
  endif()
  # fmt's macros, which the header tests, must be those it was built with.
  target_link_libraries(${target} PRIVATE fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM ${holder})
  qm_ccache_pch(${target})
endfunction()

# ccache caches a file compiled with a precompiled header only when told that the header's
# macros and time stamps may be taken as they are.
function(qm_ccache_pch target)
  if(QM_CCACHE)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${QM_CCACHE}")
  endif()
endfunction()

# qm_library(<target> [HEADER_ONLY] [NO_UNITY] SOURCES ... DEPS ...)
# Includes are rooted at the repository: #include "assets/container.hpp".
function(qm_library target)
  cmake_parse_arguments(ARG "HEADER_ONLY;NO_UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_HEADER_ONLY)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    target_compile_features(${target} INTERFACE cxx_std_23)
  else()
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE qm_warnings ${ARG_PRIVATE_DEPS})
    qm_unity(${target} "${ARG_NO_UNITY}")
    qm_use_pch(${target} library)
  endif()
endfunction()

# How many ctest slots a test that keeps a core busy takes. Most tests spend their time
# waiting (a process starting, a loopback server answering, the leak checker stopping the
# threads), so the test command runs three tests a core (`ctest -j` three times the cores);
# a GPU program on the software device, a window run or a fuzzer takes three slots, so that
# no more of them run at once than there are cores.
set(QM_BUSY_TEST_SLOTS 3)

# What every test's environment holds, whoever starts ctest: an address of no known transport
# for the D-Bus session bus. Without one, libdbus (SDL's, in every window) and GLib launch a
# dbus-daemon of their own on an X display, which outlives the run. The keychain tests start a
# private bus of their own and name it themselves.
set(QM_TEST_ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=disabled:")

# qm_test(<name> LABEL <library> [WHOLE_PROGRAM [SHARDS <n>]] [BUSY] [TIMEOUT <s>] [NO_UNITY]
#         SOURCES ... DEPS ... [ENV ...])
# One GoogleTest binary; every test case becomes a ctest test labelled with its library, so
# `ctest -L assets` runs one library's tests alone. WHOLE_PROGRAM makes the binary one ctest
# test instead (or <n> tests, each a process running every n-th case), for programs whose
# cases share a costly set-up, such as a GPU device made once per process; GoogleTest's output
# still names every failing case. BUSY marks a program whose cases each keep a core busy (they
# run the GPU or a window); a WHOLE_PROGRAM test always counts as busy.
function(qm_test name)
  cmake_parse_arguments(ARG "WHOLE_PROGRAM;NO_UNITY;BUSY" "LABEL;TIMEOUT;SHARDS"
    "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "qm_test(${name}) needs a LABEL")
  endif()
  if(ARG_SHARDS AND NOT ARG_WHOLE_PROGRAM)
    message(FATAL_ERROR "qm_test(${name}): SHARDS goes with WHOLE_PROGRAM")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qm_warnings GTest::gmock GTest::gtest_main)
  qm_unity(${name} "${ARG_NO_UNITY}")
  qm_use_pch(${name} test)
  if(NOT ARG_WHOLE_PROGRAM)
    if(NOT ARG_TIMEOUT)
      set(ARG_TIMEOUT 120)
    endif()
    set(slots 1)
    if(ARG_BUSY)
      set(slots ${QM_BUSY_TEST_SLOTS})
    endif()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${slots}
        ENVIRONMENT "${QM_TEST_ENVIRONMENT}")
    # The discovery script flattens a list given among its PROPERTIES, so that ENVIRONMENT
    # there keeps one entry only: the bus address. The program's own entries go on the
    # discovered tests from a script of ours, read after the one that adds them; ctest adds a
    # later ENVIRONMENT's entries to those a test has. The script reaches the tests through the
    # list of their names, which leaves out a case whose name holds a square bracket (a printed
    # parameter can): such a case has the bus address alone.
    if(ARG_ENV)
      set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
      file(WRITE ${env_script}
        "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${ARG_ENV}]==])\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
    endif()
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  set(env ${QM_TEST_ENVIRONMENT} ${ARG_ENV})
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(test_name ${name})
    set(shard_env ${env})
    if(ARG_SHARDS GREATER 1)
      math(EXPR number "${shard} + 1")
      set(test_name ${name}.shard${number}of${ARG_SHARDS})
      list(APPEND shard_env GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${shard})
    endif()
    add_test(NAME ${test_name} COMMAND ${name})
    # A high cost makes ctest start these long tests first, so they do not end a run alone.
    set_tests_properties(${test_name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
      COST 1000 ENVIRONMENT "${shard_env}" PROCESSORS ${QM_BUSY_TEST_SLOTS})
  endforeach()
endfunction()

# qm_fuzz_target(<name> SOURCES ... DEPS ... [CORPUS <seed dir> ...] [DICT <file> ...]
#                [MAX_LEN <bytes>])
# A libFuzzer target, built only in the sanitizer tree. The test run fuzzes it for
# QM_FUZZ_SECONDS, starting from the checked-in seed corpus; new inputs go to a scratch
# folder in the build tree, so the repository is never written to. The DICT files (libFuzzer
# dictionaries: the tokens of the input's grammar) are joined into one. Each target also leaves
# a description in <build>/fuzz-targets/<name>.target, which `./dev.sh fuzz` reads.
function(qm_fuzz_target name)
  cmake_parse_arguments(ARG "" "MAX_LEN" "SOURCES;DEPS;CORPUS;DICT" ${ARGN})
  if(NOT QM_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qm_warnings)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 65536)
  endif()
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  set(seeds "")
  if(ARG_CORPUS)
    set(seeds ${ARG_CORPUS})
  endif()
  set(dict "")
  if(ARG_DICT)
    set(dict ${PROJECT_BINARY_DIR}/fuzz-targets/${name}.dict)
    set(joined "")
    foreach(file IN LISTS ARG_DICT)
      file(READ ${file} text)
      string(APPEND joined "# from ${file}\n${text}\n")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    endforeach()
    file(WRITE ${dict} "${joined}")
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzz.sh $<TARGET_FILE:${name}> ${scratch}
      ${QM_FUZZ_SECONDS} ${ARG_MAX_LEN} "${dict}" ${seeds})
  math(EXPR fuzz_timeout "${QM_FUZZ_SECONDS} * 3 + 60")
  # A fuzzer runs for a fixed time: sharing its core would cut the inputs it tries.
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${fuzz_timeout}
    PROCESSORS ${QM_BUSY_TEST_SLOTS} ENVIRONMENT "${QM_TEST_ENVIRONMENT}")
  string(REPLACE ";" "\n" seed_lines "${seeds}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets/${name}.target
    CONTENT "binary=$<TARGET_FILE:${name}>\nmax_len=${ARG_MAX_LEN}\ndict=${dict}\n${seed_lines}\n")
  set_property(GLOBAL APPEND PROPERTY QM_FUZZ_TARGET_DEPS ${ARG_DEPS})
  # Once the whole tree is read: a test that every library the fuzz targets reach carries
  # coverage counters.
  get_property(deferred GLOBAL PROPERTY QM_COVERAGE_CHECK_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY QM_COVERAGE_CHECK_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL qm_fuzz_coverage_check)
  endif()
endfunction()

# The static libraries of this project that `target` links, directly or through others.
function(qm_linked_libraries target out)
  set(seen ${${out}})
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(deps ${target} ${property})
    if(NOT deps)
      continue()
    endif()
    foreach(dep IN LISTS deps)
      if(NOT TARGET ${dep} OR dep IN_LIST seen)
        continue()
      endif()
      get_target_property(imported ${dep} IMPORTED)
      get_target_property(type ${dep} TYPE)
      list(APPEND seen ${dep})
      if(NOT imported)
        qm_linked_libraries(${dep} seen)
      endif()
    endforeach()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(qm_fuzz_coverage_check)
  get_property(roots GLOBAL PROPERTY QM_FUZZ_TARGET_DEPS)
  list(REMOVE_DUPLICATES roots)
  set(all "")
  foreach(root IN LISTS roots)
    if(TARGET ${root})
      list(APPEND all ${root})
      qm_linked_libraries(${root} all)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(files "")
  foreach(lib IN LISTS all)
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(type ${lib} TYPE)
    if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
      list(APPEND files $<TARGET_FILE:${lib}>)
    endif()
  endforeach()
  add_test(NAME fuzz.coverage_counters
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-coverage.sh ${CMAKE_NM} ${files})
  set_tests_properties(fuzz.coverage_counters PROPERTIES LABELS fuzz
    ENVIRONMENT "${QM_TEST_ENVIRONMENT}")
endfunction()

# qm_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary, run by `./dev.sh bench`.
function(qm_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qm_warnings benchmark::benchmark_main)
  qm_unity(${name} OFF)
  set_property(GLOBAL APPEND PROPERTY QM_BENCHMARKS ${name})
endfunction()

# Adds every sub-folder of the current source folder that has a CMakeLists.txt.
function(qm_add_subfolders)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
