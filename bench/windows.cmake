# Message queue throughput and the cross-process round trip, each against a plain reference.
add_executable(messages_bench ${CMAKE_CURRENT_SOURCE_DIR}/messages_bench.cpp)
target_link_libraries(messages_bench PRIVATE platform platform_testing benchmark::benchmark)
