# Bulk insert through the storage layer against the raw SQLite API on the same keyed file.
add_executable(storage_bench ${CMAKE_CURRENT_LIST_DIR}/storage_bench.cpp)
target_link_libraries(storage_bench PRIVATE storage benchmark::benchmark)
