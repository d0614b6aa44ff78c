# The storage layer's zip extraction against a bare minizip read-and-write loop.
if(TARGET storage_import AND TARGET platform_testing)
    add_executable(unzip_bench ${CMAKE_CURRENT_LIST_DIR}/unzip_bench.cpp)
    target_link_libraries(unzip_bench PRIVATE storage_import platform_testing PkgConfig::MINIZIP
                          benchmark::benchmark)
endif()
