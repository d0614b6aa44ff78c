# Waking a waiter in another process through named events, against pipes.
add_executable(wait_bench ${CMAKE_CURRENT_SOURCE_DIR}/wait_bench.cpp)
target_link_libraries(wait_bench PRIVATE platform platform_testing benchmark::benchmark)
