velmora_fuzzer(message_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/message_frame_fuzz.cpp
               LIBS utility SECONDS 15)
