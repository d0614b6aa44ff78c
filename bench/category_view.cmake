# Recycling every task of an active category view, 1,000 against 10,000 tasks (linear growth).
if(TARGET download_core)
    add_executable(category_view_bench ${CMAKE_CURRENT_LIST_DIR}/category_view_bench.cpp)
    target_link_libraries(category_view_bench PRIVATE download_core platform_testing
                          benchmark::benchmark)
    target_compile_definitions(category_view_bench PRIVATE
                               VELMORA_PROGRAM_HOST_DIR="${VELMORA_PROGRAM_DIR}")
endif()
