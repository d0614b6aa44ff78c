add_executable(text_bench ${CMAKE_CURRENT_SOURCE_DIR}/text_bench.cpp)
target_link_libraries(text_bench PRIVATE utility benchmark::benchmark OpenSSL::Crypto)
