velmora_fuzzer(http_response_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_response_fuzz.cpp
               LIBS utility SECONDS 20)
