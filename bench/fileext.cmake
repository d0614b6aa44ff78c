# The file-type opener's gzip codec and Lua methods against zlib's own gzip stream, its JPEG
# thumbnails against libjpeg-turbo decoding at the same scale.
if(TARGET fileext)
    add_executable(fileext_bench ${CMAKE_CURRENT_SOURCE_DIR}/fileext_bench.cpp)
    target_link_libraries(fileext_bench PRIVATE fileext platform_testing benchmark::benchmark)
endif()
