# Debian's header-only libraries, for the native and the cross build. The cross build must not
# search /usr/include (glibc's headers are there), so it gets a folder holding only the
# libraries' own include directories.
if(CMAKE_CROSSCOMPILING)
    set(header_only_include ${CMAKE_BINARY_DIR}/header-only-include)
    file(MAKE_DIRECTORY ${header_only_include})
    if(NOT EXISTS /usr/include/nlohmann/json.hpp)
        message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
    endif()
    file(CREATE_LINK /usr/include/nlohmann ${header_only_include}/nlohmann SYMBOLIC)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE
        ${header_only_include})
else()
    find_package(nlohmann_json 3.11 REQUIRED)
endif()
