# A 50 MB catalogue-update zip from a loopback server until the Lua callback has the unpacked
# folder, against the curl and unzip tools on the same file in the same run.
if(TARGET softmgr AND TARGET platform_testing)
    add_executable(update_db_download_bench
                   ${CMAKE_CURRENT_LIST_DIR}/update_db_download_bench.cpp)
    target_link_libraries(update_db_download_bench PRIVATE softmgr platform_testing
                          benchmark::benchmark PkgConfig::MINIZIP)
endif()
