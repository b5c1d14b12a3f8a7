# Cross-compiling for 64-bit ARM Linux with Debian's aarch64 toolchain
# (g++-aarch64-linux-gnu) against the arm64 -dev packages installed through
# multiarch (dpkg --add-architecture arm64). Used by the "arm64" preset; the
# tests run under qemu-user (qemu-aarch64), the .deb is built for arm64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEL_CROSS_TRIPLE aarch64-linux-gnu)
# The architecture of the Debian package CPack builds.
set(ZEL_DEBIAN_ARCH arm64)

find_program(CMAKE_C_COMPILER NAMES ${ZEL_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZEL_CROSS_TRIPLE}-g++ REQUIRED)

# Multiarch: the arm64 libraries and their .pc files live beside the host's,
# in /usr/lib/aarch64-linux-gnu; headers in /usr/include are shared.
set(CMAKE_LIBRARY_ARCHITECTURE ${ZEL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZEL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The test programs run under qemu-user; the arm64 dynamic loader and
# libraries are where multiarch put them, so it needs no -L.
find_program(ZEL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(ZEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_AARCH64})
endif()
