# The URL requests of the WinINet functions run over libcurl, as the download engine stand-in's
# transfers do.
pkg_check_modules(PLATFORM_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(platform PRIVATE PkgConfig::PLATFORM_CURL)
