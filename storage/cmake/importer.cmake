# Filling the catalogue: the builder of the database-build start mode, the run-time import of
# downloaded catalogue files, and zip extraction.
file(GLOB STORAGE_IMPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/import/*.cpp)
add_library(storage_import STATIC ${STORAGE_IMPORT_SOURCES})
target_link_libraries(storage_import PUBLIC storage utility utility_zip PkgConfig::MINIZIP)

file(GLOB STORAGE_IMPORT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/import/tests/*_test.cpp)
foreach(test_source ${STORAGE_IMPORT_TESTS})
    get_filename_component(test_name ${test_source} NAME_WE)
    velmora_test(storage_import_${test_name} SOURCES ${test_source} LIBS storage_import)
    target_compile_definitions(storage_import_${test_name} PRIVATE
                               VELMORA_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples")
endforeach()
