# The second process of the shared-memory and messenger tests, built beside the test programs.
add_executable(utility_channel_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/channel_peer.cpp)
set_target_properties(utility_channel_peer PROPERTIES
    OUTPUT_NAME channel_peer SUFFIX .exe RUNTIME_OUTPUT_DIRECTORY ${VELMORA_TEST_DIR})
target_link_libraries(utility_channel_peer PRIVATE utility)
foreach(peer_test utility_share_memory_test utility_messenger_test)
    if(TARGET ${peer_test})
        add_dependencies(${peer_test} utility_channel_peer)
    endif()
endforeach()
