# Mosquitto's client library for the Windows build, as the imported target kelvane::mosquitto:
# built here from Debian's source package (scripts/install-deps.sh fetches it into
# build/sources/mosquitto) by the MinGW-w64 toolchain as a static library, without TLS, the
# broker, the clients, the plugins and the documentation. The build is an external project in the
# Windows build tree: made once, then reused until the build tree goes.
include(ExternalProject)

set(KELVANE_MOSQUITTO_SOURCE ${PROJECT_SOURCE_DIR}/build/sources/mosquitto CACHE PATH
    "Debian's mosquitto source package, unpacked (scripts/install-deps.sh)")
if(NOT EXISTS ${KELVANE_MOSQUITTO_SOURCE}/lib/mosquitto.c)
    message(FATAL_ERROR "${KELVANE_MOSQUITTO_SOURCE} holds no mosquitto source: run "
        "scripts/install-deps.sh (it fetches Debian's source package through apt)")
endif()

set(mosquitto_build ${CMAKE_BINARY_DIR}/mosquitto)
set(mosquitto_library ${mosquitto_build}/lib/libmosquitto_static.a)
ExternalProject_Add(mosquitto_windows
    SOURCE_DIR ${KELVANE_MOSQUITTO_SOURCE}
    BINARY_DIR ${mosquitto_build}
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
        -DCMAKE_BUILD_TYPE=Release
        -DWITH_TLS=OFF -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=ON -DWITH_CJSON=OFF
        -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF
        -DDOCUMENTATION=OFF -DWITH_SRV=OFF
    # The static library alone: the shared one would want a pthreads DLL.
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${mosquitto_build} --target libmosquitto_static
    BUILD_BYPRODUCTS ${mosquitto_library}
    INSTALL_COMMAND ""
    # The source is Debian's as fetched: nothing is downloaded, updated or patched here.
    DOWNLOAD_COMMAND ""
    UPDATE_COMMAND ""
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)

add_library(kelvane::mosquitto STATIC IMPORTED GLOBAL)
set_target_properties(kelvane::mosquitto PROPERTIES
    IMPORTED_LOCATION ${mosquitto_library}
    INTERFACE_INCLUDE_DIRECTORIES ${KELVANE_MOSQUITTO_SOURCE}/include
    # mosquitto.h declares its functions dllimport unless told the library is static.
    INTERFACE_COMPILE_DEFINITIONS LIBMOSQUITTO_STATIC
    INTERFACE_LINK_LIBRARIES ws2_32)
add_dependencies(kelvane::mosquitto mosquitto_windows)
