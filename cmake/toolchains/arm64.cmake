# Cross build for 64-bit ARM boards (Debian arm64, aarch64): Raspberry Pi 3, 4, 5 and Zero 2
# with a 64-bit system. Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PINPUB_TRIPLET aarch64-linux-gnu)
set(PINPUB_QEMU qemu-aarch64)
set(PINPUB_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
