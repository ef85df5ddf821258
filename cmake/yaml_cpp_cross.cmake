# yaml-cpp for a Linux cross build. Debian's libyaml-cpp-dev cannot be installed for two
# architectures side by side, so the target has only its runtime package (libyaml-cpp0.7:ARCH,
# which can): the library is taken from /usr/lib/TRIPLET, the headers (the same for every
# architecture) from the build machine's libyaml-cpp-dev, through a folder of their own so that
# /usr/include itself is never searched. Defines the target yaml-cpp, as find_package would.
find_library(KELVANE_YAML_CPP_LIBRARY NAMES yaml-cpp libyaml-cpp.so.0.7
    PATHS /usr/lib/${KELVANE_TARGET_TRIPLET} NO_DEFAULT_PATH)
if(NOT KELVANE_YAML_CPP_LIBRARY)
    message(FATAL_ERROR "libyaml-cpp for ${KELVANE_TARGET_TRIPLET} not found: install "
        "libyaml-cpp0.7:${KELVANE_DEB_ARCHITECTURE} (scripts/install-deps.sh ${KELVANE_DEB_ARCHITECTURE})")
endif()
if(NOT EXISTS /usr/include/yaml-cpp/yaml.h)
    message(FATAL_ERROR "/usr/include/yaml-cpp/yaml.h not found: install libyaml-cpp-dev")
endif()
set(yaml_cpp_include ${CMAKE_BINARY_DIR}/yaml-cpp-include)
file(MAKE_DIRECTORY ${yaml_cpp_include})
file(CREATE_LINK /usr/include/yaml-cpp ${yaml_cpp_include}/yaml-cpp SYMBOLIC)
add_library(yaml-cpp SHARED IMPORTED)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${KELVANE_YAML_CPP_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${yaml_cpp_include})
