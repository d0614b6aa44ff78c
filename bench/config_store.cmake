# Removal from a large configuration store against the same removals from a plain map.
add_executable(config_store_bench ${CMAKE_CURRENT_SOURCE_DIR}/config_store_bench.cpp)
target_link_libraries(config_store_bench PRIVATE utility benchmark::benchmark)
