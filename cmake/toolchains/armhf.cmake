# Cross build for 32-bit ARM boards (Debian armhf: ARMv7 with hardware floating point), such
# as the Raspberry Pi 2, 3 and 4 with a 32-bit Debian. Debian's armhf code does not run on
# ARMv6 (Raspberry Pi 1 and Zero): build natively there.
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(PINPUB_TRIPLET arm-linux-gnueabihf)
set(PINPUB_QEMU qemu-arm)
set(PINPUB_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
