# JSON of the yop Lua modules against nlohmann-json (a benchmark-only dependency).
find_package(nlohmann_json 3 REQUIRED)
add_executable(yop_json_bench ${CMAKE_CURRENT_SOURCE_DIR}/yop_json_bench.cpp)
target_link_libraries(yop_json_bench PRIVATE benchmark::benchmark utility_lua
                      nlohmann_json::nlohmann_json)

# The yop zlib routines against plain compress2 / uncompress.
add_executable(yop_zlib_bench ${CMAKE_CURRENT_SOURCE_DIR}/yop_zlib_bench.cpp)
target_link_libraries(yop_zlib_bench PRIVATE benchmark::benchmark utility_lua ZLIB::ZLIB)
