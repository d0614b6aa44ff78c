# Detection of installed catalogue software: LoadSoftwareExp to "SoftwareInstalledLoadComplete"
# on a generated catalogue and machine, against the same rules evaluated in one plain loop
# through the detection library.
if(TARGET softmgr AND TARGET platform_testing)
    add_executable(softmgr_detection_bench ${CMAKE_CURRENT_LIST_DIR}/softmgr_detection_bench.cpp)
    target_link_libraries(softmgr_detection_bench PRIVATE softmgr platform_testing
                          benchmark::benchmark)
endif()
