# Run-time import of generated catalogue files (20,000 programs, 60,000 versions) through the
# worker threads, the transaction and the write commands, against a raw SQLite insert of the
# same rows into the same keyed file; and the database-build start mode on the sample catalogue.
if(TARGET storage_import AND TARGET platform_testing)
    add_executable(catalogue_import_bench ${CMAKE_CURRENT_LIST_DIR}/catalogue_import_bench.cpp)
    target_link_libraries(catalogue_import_bench PRIVATE storage_import platform_testing
                          benchmark::benchmark)
    target_compile_definitions(catalogue_import_bench PRIVATE
                               VELMORA_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples")
endif()
