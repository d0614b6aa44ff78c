# A 1 GiB loopback download through the download engine stand-in, against curl's command-line
# tool fetching the same file from the same server into the same folder.
add_executable(strathmere_bench ${CMAKE_CURRENT_SOURCE_DIR}/strathmere_bench.cpp)
target_include_directories(strathmere_bench PRIVATE ${PROJECT_SOURCE_DIR}/outside/strathmere/include
                           ${PROJECT_SOURCE_DIR}/outside/ferrowin/include)
target_compile_definitions(strathmere_bench PRIVATE VELMORA_PROGRAM_DIR="${VELMORA_PROGRAM_DIR}")
target_link_libraries(strathmere_bench PRIVATE platform platform_testing benchmark::benchmark)
add_dependencies(strathmere_bench strathmere ferrowin)
