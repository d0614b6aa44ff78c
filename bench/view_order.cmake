# Sorting a view's tasks and removing tasks from its index, against plain std::sort and
# std::erase_if passes over the same values.
if(TARGET download_core)
    add_executable(view_order_bench ${CMAKE_CURRENT_LIST_DIR}/view_order_bench.cpp)
    target_link_libraries(view_order_bench PRIVATE download_core benchmark::benchmark)
endif()
