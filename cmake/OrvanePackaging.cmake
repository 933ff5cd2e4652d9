# Debian packages through CPack: liborvane1 (the shared library),
# liborvane-dev (header, pkg-config file, CMake package, the .so link) and
# orvane-tools (orvane-record, orvane-sim).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "The orvane developers")
set(CPACK_PACKAGE_CONTACT "The orvane developers <orvane-dev@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Voice capture from an SPI peripheral")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
if(ORVANE_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborvane1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Voice capture from an SPI peripheral - shared library\n Captures voice samples over spidev, removes isolated spikes and raises the\n sample rate fourfold.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liborvane1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Voice capture from an SPI peripheral - development files\n Header, pkg-config file and CMake package of liborvane.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "Voice capture from an SPI peripheral - tools\n orvane-record captures to a WAV file; orvane-sim runs a program against a\n simulated board.")

if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps would attribute the cross toolchain's libraries to the
  # -cross packages: the dependencies are stated instead.
  # These are what dpkg-shlibdeps finds for the native build.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "liborvane1 (= ${PROJECT_VERSION}), umockdev (>= 0.17), libc6 (>= 2.34), libgcc-s1 (>= 3.0), libglib2.0-0 (>= 2.12.0), libsndfile1 (>= 1.0.20), libstdc++6 (>= 11), libumockdev0 (>= 0.16.0)")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # The tools link the library of this build, not an installed one.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  # The preload that orvane-sim hands to the program it runs.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "liborvane1 (= ${PROJECT_VERSION}), umockdev (>= 0.17)")
endif()

include(CPack)
