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
