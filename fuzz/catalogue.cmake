# Catalogue import: zip extraction of the database-build mode and the archive reader of the
# file-system stand-in over arbitrary archives, and the row parsers of the build and import
# layouts over arbitrary text.
if(TARGET storage_import AND TARGET platform_testing)
    velmora_fuzzer(catalogue_zip_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/catalogue_zip_fuzz.cpp
                   LIBS storage_import platform_testing PkgConfig::MINIZIP SECONDS 20)
    velmora_fuzzer(catalogue_rows_fuzz
                   SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/catalogue_rows_fuzz.cpp
                   LIBS storage_import SECONDS 15)
endif()
if(TARGET zufs AND TARGET platform_testing)
    velmora_fuzzer(zufs_archive_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zufs_archive_fuzz.cpp
                   LIBS zufs platform_testing PkgConfig::MINIZIP SECONDS 15)
endif()
