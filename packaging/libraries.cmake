# The libraries a program is built with, found by walking what its targets link: for each known
# package, its name and version when one of its targets is among them.
# Each row: the name shown, the package to find, how (CONFIG, MODULE or PKG for pkg-config), the
# variable that holds its version, and how the names of its targets start.
set(obs_known_libraries
    "OpenImageIO,OpenImageIO,CONFIG,OpenImageIO_VERSION,OpenImageIO::"
    "libpng,PNG,MODULE,PNG_VERSION_STRING,PNG::"
    "libjpeg,JPEG,MODULE,JPEG_VERSION,JPEG::"
    "libtiff,TIFF,MODULE,TIFF_VERSION_STRING,TIFF::"
    "OpenEXR,OpenEXR,CONFIG,OpenEXR_VERSION,OpenEXR::"
    "zlib,ZLIB,MODULE,ZLIB_VERSION_STRING,ZLIB::"
    "cpp-httplib,cpp-httplib,PKG,obs_httplib_VERSION,PkgConfig::CPP_HTTPLIB"
    "nlohmann-json,nlohmann_json,CONFIG,nlohmann_json_VERSION,nlohmann_json::")

# Every library `target` links, through the targets of this project.
function(obs_link_closure target out)
    set(seen ${${out}})
    get_target_property(imported ${target} IMPORTED)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT imported)
        list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(prop ${props})
        get_target_property(libs ${target} ${prop})
        foreach(lib IN LISTS libs)
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
            if(lib STREQUAL "" OR lib MATCHES "^\\$<" OR lib IN_LIST seen)
                continue()
            endif()
            list(APPEND seen ${lib})
            if(TARGET ${lib})
                obs_link_closure(${lib} seen)
            endif()
        endforeach()
    endforeach()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# NAME=VERSION|... for each known library the targets link, then the compiler.
function(obs_libraries_built_with out)
    set(linked "")
    foreach(target ${ARGN})
        if(TARGET ${target})
            obs_link_closure(${target} linked)
        endif()
    endforeach()
    set(rows "")
    foreach(entry IN LISTS obs_known_libraries)
        string(REPLACE "," ";" fields "${entry}")
        list(GET fields 0 name)
        list(GET fields 1 package)
        list(GET fields 2 how)
        list(GET fields 3 var)
        list(GET fields 4 prefix)
        set(used OFF)
        foreach(lib IN LISTS linked)
            string(FIND "${lib}" "${prefix}" at)
            if(at EQUAL 0)
                set(used ON)
            endif()
        endforeach()
        if(NOT used)
            continue()
        endif()
        if(how STREQUAL "PKG")
            find_package(PkgConfig QUIET)
            pkg_check_modules(obs_httplib QUIET ${package})
        elseif(how STREQUAL "CONFIG")
            find_package(${package} CONFIG QUIET)
        else()
            find_package(${package} QUIET)
        endif()
        if(DEFINED ${var} AND NOT "${${var}}" STREQUAL "")
            list(APPEND rows "${name}=${${var}}")
        endif()
    endforeach()
    list(APPEND rows "${CMAKE_CXX_COMPILER_ID} C++=${CMAKE_CXX_COMPILER_VERSION}")
    list(JOIN rows "|" joined)
    set(${out} "${joined}" PARENT_SCOPE)
endfunction()
