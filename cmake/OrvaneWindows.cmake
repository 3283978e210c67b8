# The Windows-side components are one CMake project (shims/) built twice with
# mingw-w64: i686 for 32-bit processes and x86_64 in the slot the package
# calls "arm64x". Both install into the engine folder of the build tree.
include(ExternalProject)

foreach(arch i686 x86_64)
  ExternalProject_Add(windows-${arch}
    SOURCE_DIR "${CMAKE_SOURCE_DIR}/shims"
    BINARY_DIR "${CMAKE_BINARY_DIR}/windows-${arch}"
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-${arch}.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_INSTALL_PREFIX=${ORVANE_ENGINE_BUILD_DIR}
      -DORVANE_ARCH=${arch}
      -DORVANE_SOURCE_ROOT=${CMAKE_SOURCE_DIR}
      -DORVANE_WARNINGS_AS_ERRORS=${ORVANE_WARNINGS_AS_ERRORS}
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON
    INSTALL_COMMAND ${CMAKE_COMMAND} --build . --target install)
endforeach()

install(DIRECTORY "${ORVANE_ENGINE_BUILD_DIR}/" DESTINATION "${ORVANE_ENGINE_INSTALL_DIR}"
        USE_SOURCE_PERMISSIONS)
