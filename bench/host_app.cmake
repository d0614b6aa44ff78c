# The buffer-parse Lua object on a 10 MB tab-separated file against Lua code that builds the
# same table from the same bytes with string.find.
if(TARGET host_app)
    add_executable(buffer_parse_bench ${CMAKE_CURRENT_SOURCE_DIR}/buffer_parse_bench.cpp)
    target_link_libraries(buffer_parse_bench PRIVATE host_app platform_testing
                          benchmark::benchmark)
endif()
