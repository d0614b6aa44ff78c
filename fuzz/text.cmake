# Code-page conversion and command-line splitting of the platform layer.
velmora_fuzzer(text_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_fuzzer.cpp LIBS platform)
