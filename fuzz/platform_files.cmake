# Parsers of the platform layer's files: registry files and private-profile files.
velmora_fuzzer(registry_file_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registry_file_fuzz.cpp
               LIBS platform SECONDS 20)
velmora_fuzzer(profile_file_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/profile_file_fuzz.cpp
               LIBS platform SECONDS 20)
foreach(target registry_file_fuzz profile_file_fuzz)
    if(TARGET ${target})
    endif()
endforeach()
