# The zip reader: a library of its own, so only the programs that unpack archives link the
# archive library.
add_library(utility_zip STATIC ${CMAKE_CURRENT_SOURCE_DIR}/zip/zip_reader.cpp)
target_link_libraries(utility_zip PUBLIC platform PRIVATE PkgConfig::MINIZIP ZLIB::ZLIB)
