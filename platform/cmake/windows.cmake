# The second process of the window tests, built beside the test programs.
add_executable(window_helper ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/window_helper.cpp)
set_target_properties(window_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMORA_TEST_DIR})
target_link_libraries(window_helper PRIVATE platform)
add_dependencies(platform_remote_window_test window_helper)
