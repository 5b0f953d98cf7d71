# The board's own build: 32-bit ARM (Debian armhf, arm-linux-gnueabihf) with
# the cross compilers of crossbuild-essential-armhf and the armhf -dev
# packages installed beside the host's (multiarch: /usr/lib/arm-linux-gnueabihf,
# /usr/include/arm-linux-gnueabihf). The host stand-ins under platform/ are
# built for armhf too, so the same tests run, under qemu-arm.
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=tools/armhf-toolchain.cmake
# (tools/build arm does this).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(NODE_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${NODE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NODE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NODE_CROSS_TRIPLET})

# Libraries, headers and CMake package files of the target only; programs
# (ffmpeg for the test media, the sandbox) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${NODE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /usr/include/x86_64-linux-gnu)

# pkg-config looks only at the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${NODE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Build-time runs of programs of this build (none so far) and tests that
# CMake starts itself go through the user-mode emulator; the tests' own
# emulator is the sandbox, in which armhf programs start through the
# kernel's binfmt_misc entry for qemu-arm (tools/armhf-binfmt).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm)

# g++ notes every std::vector or std::pair argument whose passing changed in
# GCC 7.1; the whole build is one compiler, so that ABI change cannot bite.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
