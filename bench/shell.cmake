# Zip extraction of the shell object against a bare minizip read-and-write loop.
if(TARGET host_shell AND TARGET platform_testing)
    add_executable(unzip_bench ${CMAKE_CURRENT_LIST_DIR}/unzip_bench.cpp)
    target_link_libraries(unzip_bench PRIVATE host_shell platform_testing PkgConfig::MINIZIP
                          benchmark::benchmark)
endif()
