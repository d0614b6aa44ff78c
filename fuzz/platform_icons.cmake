# Fuzz target of the platform's icon readers (.ico files, BMP and PNG images, icon groups).
velmora_fuzzer(icon_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/icon_fuzz.cpp LIBS platform SECONDS 20)
if(TARGET icon_fuzz)
endif()
