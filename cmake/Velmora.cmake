# Helpers shared by every folder's CMakeLists.txt.

# velmora_dll(<target> <file name> SOURCES ... [LIBS ...])
# A shared object that keeps its Windows file name (for example Vestibar.dll) in bin/Program.
function(velmora_dll target filename)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${target} SHARED ${ARG_SOURCES})
    get_filename_component(stem ${filename} NAME_WE)
    get_filename_component(ext ${filename} EXT)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${stem} PREFIX "" SUFFIX ${ext}
        LIBRARY_OUTPUT_DIRECTORY ${VELMORA_PROGRAM_DIR}
        BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# velmora_exe(<target> <file name> SOURCES ... [LIBS ...])
# A program that keeps its Windows file name (for example Kelvane.exe) in bin/Program.
function(velmora_exe target filename)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    get_filename_component(stem ${filename} NAME_WE)
    get_filename_component(ext ${filename} EXT)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${stem} SUFFIX ${ext}
        RUNTIME_OUTPUT_DIRECTORY ${VELMORA_PROGRAM_DIR}
        BUILD_RPATH "$ORIGIN")
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# velmora_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest program run by CTest; every test gets a fresh machine folder from its fixture.
function(velmora_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMORA_TEST_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} platform_testing GTest::gtest_main
                          GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "unit;${ARG_LABELS}")
endfunction()

# velmora_fuzzer(<name> SOURCES ... [LIBS ...] [SECONDS n] [RSS_MB n] [MALLOC_MB n])
# A libFuzzer target, run by CTest under the label "fuzz". SECONDS is the target's share (its
# weight) of the whole fuzz budget VELMORA_FUZZ_SECONDS, which velmora_fuzz_tests() divides
# among all targets once they are known, so adding targets never lengthens the suite. RSS_MB
# (default 2048) bounds the target's resident memory and MALLOC_MB (default: RSS_MB) any one
# allocation: an input that takes more is a finding.
set(VELMORA_FUZZ_SECONDS 240 CACHE STRING "Total fuzzing time of the test suite, in CPU seconds")
function(velmora_fuzzer name)
    cmake_parse_arguments(ARG "" "SECONDS;RSS_MB;MALLOC_MB" "SOURCES;LIBS" ${ARGN})
    if(NOT VELMORA_FUZZ)
        return()
    endif()
    if(NOT ARG_SECONDS)
        set(ARG_SECONDS 15)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_property(GLOBAL APPEND PROPERTY VELMORA_FUZZERS ${name})
    set_property(GLOBAL PROPERTY VELMORA_FUZZ_WEIGHT_${name} ${ARG_SECONDS})
    if(NOT ARG_RSS_MB)
        set(ARG_RSS_MB 2048)
    endif()
    if(NOT ARG_MALLOC_MB)
        set(ARG_MALLOC_MB ${ARG_RSS_MB})
    endif()
    set_property(GLOBAL PROPERTY VELMORA_FUZZ_MEMORY_${name}
                 -rss_limit_mb=${ARG_RSS_MB} -malloc_limit_mb=${ARG_MALLOC_MB})
    if(EXISTS ${corpus})
        set_property(GLOBAL PROPERTY VELMORA_FUZZ_SEED_${name} ${corpus})
    endif()
endfunction()

# Adds the test of every fuzz target, each with its share of VELMORA_FUZZ_SECONDS (at least 3).
function(velmora_fuzz_tests)
    get_property(fuzzers GLOBAL PROPERTY VELMORA_FUZZERS)
    set(total 0)
    foreach(name ${fuzzers})
        get_property(weight GLOBAL PROPERTY VELMORA_FUZZ_WEIGHT_${name})
        math(EXPR total "${total} + ${weight}")
    endforeach()
    foreach(name ${fuzzers})
        get_property(weight GLOBAL PROPERTY VELMORA_FUZZ_WEIGHT_${name})
        get_property(seed GLOBAL PROPERTY VELMORA_FUZZ_SEED_${name})
        get_property(memory GLOBAL PROPERTY VELMORA_FUZZ_MEMORY_${name})
        math(EXPR seconds "${VELMORA_FUZZ_SECONDS} * ${weight} / ${total}")
        if(seconds LESS 3)
            set(seconds 3)
        endif()
        set(work ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus)
        file(MAKE_DIRECTORY ${work})
        # A unit taking 30 s is a hang; the slowest seeds take a few seconds on a loaded
        # machine under the sanitizers.
        add_test(NAME ${name}
                 COMMAND ${name} -max_total_time=${seconds} ${memory} -timeout=30
                         ${work} ${seed})
        set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "fuzz")
    endforeach()
endfunction()
