# A 256 MiB download from a loopback server through asyn_http_file, against libcurl.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELMORA_BENCH_CURL REQUIRED IMPORTED_TARGET libcurl)
add_executable(http_bench ${CMAKE_CURRENT_SOURCE_DIR}/http_bench.cpp)
target_link_libraries(http_bench PRIVATE utility platform_testing benchmark::benchmark
                      PkgConfig::VELMORA_BENCH_CURL)
