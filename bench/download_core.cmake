# Task inserts and status updates through the task database against the raw SQLite binding.
if(TARGET download_core)
    add_executable(task_db_bench ${CMAKE_CURRENT_LIST_DIR}/task_db_bench.cpp)
    target_link_libraries(task_db_bench PRIVATE download_core platform_testing
                          benchmark::benchmark)
    target_compile_definitions(task_db_bench PRIVATE
                               VELMORA_PROGRAM_HOST_DIR="${VELMORA_PROGRAM_DIR}")
endif()

# The manager's task load against a raw read of the same joined rows.
if(TARGET download_core)
    add_executable(task_load_bench ${CMAKE_CURRENT_LIST_DIR}/task_load_bench.cpp)
    target_link_libraries(task_load_bench PRIVATE download_core platform_testing
                          benchmark::benchmark)
    target_compile_definitions(task_load_bench PRIVATE
                               VELMORA_PROGRAM_HOST_DIR="${VELMORA_PROGRAM_DIR}")
endif()
