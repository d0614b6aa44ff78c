# Sorting names by pinyin initials against a plain wcscmp sort.
if(TARGET download_core)
    add_executable(pinyin_bench ${CMAKE_CURRENT_LIST_DIR}/pinyin_bench.cpp)
    target_link_libraries(pinyin_bench PRIVATE download_core benchmark::benchmark)
endif()
