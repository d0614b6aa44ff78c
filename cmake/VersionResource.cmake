# velmora_version_resource(<target> FILE_VERSION a.b.c.d PRODUCT_VERSION a.b.c.d
#                          COMPANY "..." PRODUCT "..." DESCRIPTION "...")
# Gives an ELF program or library the VS_VERSIONINFO block that GetFileVersionInfoW and
# VerQueryValueW read: fixed file info, a string table "040904b0" (CompanyName, FileDescription,
# FileVersion, InternalName, OriginalFilename, ProductName, ProductVersion) and the translation,
# generated at build time into the section ".velmora_ver".

set(VELMORA_VERSION_GENERATOR_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../platform/tools/version_resource_gen.cpp)

function(velmora_version_resource target)
    cmake_parse_arguments(ARG "" "FILE_VERSION;PRODUCT_VERSION;COMPANY;PRODUCT;DESCRIPTION" "" ${ARGN})
    foreach(field FILE_VERSION PRODUCT_VERSION)
        if(NOT ARG_${field} MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
            message(FATAL_ERROR "velmora_version_resource(${target}): ${field} must be a.b.c.d")
        endif()
    endforeach()
    if(NOT TARGET velmora_vergen)
        add_executable(velmora_vergen ${VELMORA_VERSION_GENERATOR_SOURCE})
        target_include_directories(velmora_vergen PRIVATE ${CMAKE_SOURCE_DIR}/platform)
    endif()

    # The file name the target is written as (for example Kelvane.exe).
    get_target_property(type ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    if(NOT name)
        set(name ${target})
    endif()
    get_target_property(prefix ${target} PREFIX)
    get_target_property(suffix ${target} SUFFIX)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
        set(kind dll)
        if(prefix STREQUAL "prefix-NOTFOUND")
            set(prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
        endif()
        if(suffix STREQUAL "suffix-NOTFOUND")
            set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
        endif()
    else()
        set(kind app)
        if(prefix STREQUAL "prefix-NOTFOUND")
            set(prefix "")
        endif()
        if(suffix STREQUAL "suffix-NOTFOUND")
            set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
        endif()
    endif()

    set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_resource.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND velmora_vergen --output ${output}
                --file-version ${ARG_FILE_VERSION} --product-version ${ARG_PRODUCT_VERSION}
                --company "${ARG_COMPANY}" --product "${ARG_PRODUCT}"
                --description "${ARG_DESCRIPTION}" --file-name ${prefix}${name}${suffix}
                --type ${kind}
        DEPENDS velmora_vergen
        COMMENT "Version resource of ${target}"
        VERBATIM)
    target_sources(${target} PRIVATE ${output})
endfunction()
