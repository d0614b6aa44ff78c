# The database-build start mode on a generated catalogue (200,000 programs with a version
# each), time and peak memory, against raw SQLite inserts of the same rows in the same run.
if(TARGET storage_import AND TARGET platform_testing)
    add_executable(catalogue_build_bench ${CMAKE_CURRENT_LIST_DIR}/catalogue_build_bench.cpp)
    target_link_libraries(catalogue_build_bench PRIVATE storage_import platform_testing
                          benchmark::benchmark)
endif()
