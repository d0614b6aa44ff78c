# The detection library's expression evaluator over arbitrary rule texts.
if(TARGET vestibar_core)
    velmora_fuzzer(detect_expression_fuzz
                   SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/detect_expression_fuzz.cpp
                   LIBS vestibar_core platform_testing SECONDS 20)
endif()
