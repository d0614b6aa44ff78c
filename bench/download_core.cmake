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

# The manager's tick over 5, 50 and 500 running tasks against the instant engine double.
if(TARGET download_core AND TARGET engine_double_full)
    add_executable(task_tick_bench ${CMAKE_CURRENT_LIST_DIR}/task_tick_bench.cpp)
    target_link_libraries(task_tick_bench PRIVATE download_core platform_testing
                          benchmark::benchmark)
    target_compile_definitions(task_tick_bench PRIVATE
                               VELMORA_PROGRAM_HOST_DIR="${VELMORA_PROGRAM_DIR}"
                               ENGINE_DOUBLES_HOST_DIR="${VELMORA_TEST_DIR}/engine_doubles/full")
    add_dependencies(task_tick_bench engine_double_full url_double_full)
endif()

# Task writes through the manager's hub (create, commit, category; start and stop) for 100 and
# 1,000 tasks, the time until they are in the file and a close with them pending.
if(TARGET download_core AND TARGET engine_double_full)
    add_executable(task_write_bench ${CMAKE_CURRENT_LIST_DIR}/task_write_bench.cpp)
    target_link_libraries(task_write_bench PRIVATE download_core platform_testing
                          benchmark::benchmark)
    target_compile_definitions(task_write_bench PRIVATE
                               VELMORA_PROGRAM_HOST_DIR="${VELMORA_PROGRAM_DIR}"
                               ENGINE_DOUBLES_HOST_DIR="${VELMORA_TEST_DIR}/engine_doubles/full")
    add_dependencies(task_write_bench engine_double_full url_double_full)
endif()
