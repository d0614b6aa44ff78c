velmora_fuzzer(yop_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/yop_decode_fuzz.cpp
               LIBS utility_lua SECONDS 15)
velmora_fuzzer(yop_packet_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/yop_packet_fuzz.cpp
               LIBS utility_lua SECONDS 15)
