# The file-type opener's data files (lines, "$$$" records, CR LF), its Ungzip and its picture
# decoder.
if(TARGET fileext)
    velmora_fuzzer(file_ext_data_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_ext_data_fuzz.cpp
                   LIBS fileext platform_testing SECONDS 6)
    velmora_fuzzer(ungzip_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ungzip_fuzz.cpp
                   LIBS fileext SECONDS 4)
    # A picture's decode is bounded by its input: no one allocation near what a bomb would take
    # (a progressive JPEG claiming 16384x16384 once took 1.6 GB, a PNG text chunk declaring 2 GB
    # 2 GB). The JPEG library may hold up to 128 MB of coefficients for a progressive picture.
    velmora_fuzzer(image_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/image_decode_fuzz.cpp
                   LIBS fileext SECONDS 6 RSS_MB 768 MALLOC_MB 160)
endif()
