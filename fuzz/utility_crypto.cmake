# Fuzz targets of the utility library's bencoding reader and configuration loader.
velmora_fuzzer(bencoding_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bencoding_fuzz.cpp
               LIBS utility SECONDS 20)
velmora_fuzzer(config_load_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_load_fuzz.cpp
               LIBS utility SECONDS 20)
