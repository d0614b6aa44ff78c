# Digests and AES of the utility library against the crypto library's EVP interface.
add_executable(crypto_bench ${CMAKE_CURRENT_SOURCE_DIR}/crypto_bench.cpp)
target_link_libraries(crypto_bench PRIVATE benchmark::benchmark utility OpenSSL::Crypto)
