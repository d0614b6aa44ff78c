# Helper programs and a small shared object for the tests of kernel objects, processes and
# modules. They are built into the test folder, beside the test programs that start or load
# them.
add_executable(platform_kernel_helper ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/kernel_helper.cpp)
# A name longer than the 15 characters of a Linux command name, as the snapshot test needs.
set_target_properties(platform_kernel_helper PROPERTIES
    OUTPUT_NAME velmora-kernel-helper SUFFIX .exe
    RUNTIME_OUTPUT_DIRECTORY ${VELMORA_TEST_DIR})
target_link_libraries(platform_kernel_helper PRIVATE platform)

add_library(platform_kernel_module SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/kernel_module.cpp)
set_target_properties(platform_kernel_module PROPERTIES
    OUTPUT_NAME velmora_kernel_module PREFIX "" SUFFIX .dll
    LIBRARY_OUTPUT_DIRECTORY ${VELMORA_TEST_DIR})

foreach(kernel_test platform_sync_test platform_named_objects_test platform_process_test
                    platform_module_test)
    if(TARGET ${kernel_test})
        add_dependencies(${kernel_test} platform_kernel_helper platform_kernel_module)
    endif()
endforeach()

