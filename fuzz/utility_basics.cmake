velmora_fuzzer(base64_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base64_decode_fuzz.cpp
               LIBS utility SECONDS 15)
velmora_fuzzer(galdren_link_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/galdren_link_fuzz.cpp
               LIBS utility SECONDS 15)
