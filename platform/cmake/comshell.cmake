# Extra targets for the COM, shell and version tests.

# An ELF program with a generated version resource, read back by the version tests.
add_executable(platform_version_probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/version_probe.cpp)
set_target_properties(platform_version_probe PROPERTIES
    OUTPUT_NAME VersionProbe SUFFIX .exe RUNTIME_OUTPUT_DIRECTORY ${VELMORA_TEST_DIR})
velmora_version_resource(platform_version_probe
    FILE_VERSION 3.1.4.15 PRODUCT_VERSION 3.1.0.0
    COMPANY "Velmora Test Works" PRODUCT "Version Probe" DESCRIPTION "Probe with a version \"resource\"")
add_dependencies(platform_version_test platform_version_probe)
target_compile_definitions(platform_version_test PRIVATE
    VELMORA_VERSION_PROBE="$<TARGET_FILE:platform_version_probe>")

# In-process COM servers for the creation tests: one that serves a class, one without the entry.
foreach(module ComTestServer:com_test_server ComEmptyModule:com_empty_module)
    string(REPLACE ":" ";" parts ${module})
    list(GET parts 0 file)
    list(GET parts 1 source)
    add_library(platform_${source} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/${source}.cpp)
    set_target_properties(platform_${source} PROPERTIES
        OUTPUT_NAME ${file} PREFIX "" SUFFIX .dll LIBRARY_OUTPUT_DIRECTORY ${VELMORA_TEST_DIR})
    target_include_directories(platform_${source} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include
                                                      ${PROJECT_SOURCE_DIR})
    add_dependencies(platform_com_test platform_${source})
endforeach()
target_compile_definitions(platform_com_test PRIVATE
    VELMORA_COM_TEST_SERVER="$<TARGET_FILE:platform_com_test_server>"
    VELMORA_COM_EMPTY_MODULE="$<TARGET_FILE:platform_com_empty_module>")
