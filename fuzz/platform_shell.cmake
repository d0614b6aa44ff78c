# Fuzz targets of the platform's shell and version readers.
velmora_fuzzer(pe_version_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pe_version_fuzz.cpp
               LIBS platform SECONDS 20)
velmora_fuzzer(shell_link_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shell_link_fuzz.cpp
               LIBS platform SECONDS 20)
foreach(target pe_version_fuzz shell_link_fuzz)
    if(TARGET ${target})
    endif()
endforeach()
