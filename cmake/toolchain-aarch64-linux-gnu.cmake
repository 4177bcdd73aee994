# Cross compilation for 64-bit ARM Linux with Debian's cross compiler and the
# arm64 (multiarch) development packages installed beside the native ones.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for the target")

# Programs come from the build machine; libraries and headers from the
# target's multiarch directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Built programs run here through user-mode emulation (ctest, test discovery).
find_program(ZELK_QEMU_AARCH64 qemu-aarch64-static)
if(ZELK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELK_QEMU_AARCH64})
endif()
