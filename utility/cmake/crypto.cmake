# The digest and cipher tests compare against the crypto library itself.
foreach(crypto_test utility_hash_test utility_aes_test)
    if(TARGET ${crypto_test})
        target_link_libraries(${crypto_test} PRIVATE OpenSSL::Crypto)
    endif()
endforeach()
