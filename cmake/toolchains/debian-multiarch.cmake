# Shared settings of the cross toolchain files: Debian's cross compiler for PINPUB_TRIPLET and
# the target's libraries from Debian's multiarch packages (e.g. libzmq3-dev:arm64), which
# live beside the native ones under /usr/lib/<triplet>. The including file sets
# PINPUB_TRIPLET, PINPUB_QEMU, PINPUB_DEB_ARCH (the Debian architecture, for packages) and
# CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${PINPUB_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PINPUB_TRIPLET}-g++)
# Libraries and CMake package files are searched in /usr/lib/<triplet> only, never in the
# native /usr/lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${PINPUB_TRIPLET})

# pkg-config reads only the target's .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PINPUB_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# CTest runs the target's test executables through qemu-user, so no binfmt_misc
# registration is needed. qemu gets no -L: the target's dynamic loader, C library and every
# other library come from the multiarch packages (libc6:arm64 and so on, which libzmq5 for
# the target brings along), where /lib/ld-linux-*.so.* points. The cross compiler's own
# copies under /usr/<triplet> are of another build, and a loader of one build with the C
# library of the other hangs at the first thread.
find_program(PINPUB_QEMU_PROGRAM ${PINPUB_QEMU} PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(PINPUB_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PINPUB_QEMU_PROGRAM}")
endif()
