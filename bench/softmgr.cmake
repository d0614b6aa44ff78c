# Catalogue queries of the software manager's Lua object (Lua call to Lua callback) on a
# generated 20,000-program catalogue, against the same statements run straight on the keyed
# file with their rows pushed to Lua as plain tables.
if(TARGET softmgr AND TARGET platform_testing)
    add_executable(softmgr_bench ${CMAKE_CURRENT_LIST_DIR}/softmgr_bench.cpp)
    target_link_libraries(softmgr_bench PRIVATE softmgr platform_testing benchmark::benchmark)
endif()
