# Debian's header-only libraries, for the native and the cross build, as the targets
# nlohmann_json::nlohmann_json, CLI11::CLI11, tomlplusplus::tomlplusplus and Boost::headers.
#
# The cross build must not search /usr/include (glibc's headers are there), so it gets one folder
# that holds only the libraries' own include directories, linked from where Debian puts them.
# KELVANE_HEADER_ONLY_ROOT names another root to take them from (a folder with nlohmann/, CLI/,
# toml++/ and boost/), never /usr/include's system headers themselves.

# Each library: its target, its include directory below the root, a header that must be there,
# and the Debian package that brings it.
set(kelvane_header_only_libraries
    "nlohmann_json::nlohmann_json|nlohmann|nlohmann/json.hpp|nlohmann-json3-dev"
    "CLI11::CLI11|CLI|CLI/CLI.hpp|libcli11-dev"
    "tomlplusplus::tomlplusplus|toml++|toml++/toml.h|libtomlplusplus-dev"
    "Boost::headers|boost|boost/beast/http.hpp|libboost-dev")

if(CMAKE_CROSSCOMPILING)
    set(KELVANE_HEADER_ONLY_ROOT /usr/include CACHE PATH
        "Where the header-only libraries' include directories are taken from")
    set(header_only_include ${CMAKE_BINARY_DIR}/header-only-include)
    file(MAKE_DIRECTORY ${header_only_include})
    foreach(library IN LISTS kelvane_header_only_libraries)
        string(REPLACE "|" ";" fields "${library}")
        list(GET fields 0 target)
        list(GET fields 1 directory)
        list(GET fields 2 header)
        list(GET fields 3 package)
        if(NOT EXISTS ${KELVANE_HEADER_ONLY_ROOT}/${header})
            message(FATAL_ERROR
                "${KELVANE_HEADER_ONLY_ROOT}/${header} not found: install ${package} "
                "(scripts/install-deps.sh)")
        endif()
        file(CREATE_LINK ${KELVANE_HEADER_ONLY_ROOT}/${directory}
            ${header_only_include}/${directory} SYMBOLIC)
        add_library(${target} INTERFACE IMPORTED)
        target_include_directories(${target} SYSTEM INTERFACE ${header_only_include})
    endforeach()
    if(WIN32)
        # Asio's Windows side wants the system version it may use: Windows 7's API and up.
        target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0601)
    endif()
else()
    find_package(nlohmann_json 3.11 REQUIRED)
    find_package(CLI11 2 CONFIG QUIET)
    if(NOT CLI11_FOUND)
        message(FATAL_ERROR "CLI11 not found: install libcli11-dev (scripts/install-deps.sh)")
    endif()
    # toml++ in its header-only form, as in the cross build: Debian's package config would link
    # its shared library, which every start of kelvane-cli would load although only serve's
    # config file needs it.
    find_path(KELVANE_TOMLPLUSPLUS_INCLUDE toml++/toml.h)
    if(NOT KELVANE_TOMLPLUSPLUS_INCLUDE)
        message(FATAL_ERROR "toml++/toml.h not found: install libtomlplusplus-dev "
            "(scripts/install-deps.sh)")
    endif()
    add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
    target_include_directories(tomlplusplus::tomlplusplus SYSTEM INTERFACE
        ${KELVANE_TOMLPLUSPLUS_INCLUDE})
    find_package(Boost 1.74 REQUIRED)
endif()
