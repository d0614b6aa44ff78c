# The detection library's uninstall scan and expression evaluation at catalogue scale, each
# against plain registry reads of the same data.
if(TARGET vestibar_core)
    add_executable(detect_bench ${CMAKE_CURRENT_SOURCE_DIR}/detect_bench.cpp)
    target_link_libraries(detect_bench PRIVATE vestibar_core platform_testing benchmark::benchmark)
endif()
