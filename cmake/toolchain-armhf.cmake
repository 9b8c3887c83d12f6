# Cross build for the device's 32-bit ARM board: Debian's arm-linux-gnueabihf compiler, with the target
# libraries (Mini-XML, GoogleTest) from Debian multiarch, i.e. the armhf packages installed beside the
# host's (libmxml-dev:armhf, libgtest-dev:armhf, libgmock-dev:armhf). scripts/cross.sh installs them.
#
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# CMAKE_CROSSCOMPILING then makes the linux backend the default and leaves out the host tools.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPGRADER_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UPGRADER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${UPGRADER_CROSS_TRIPLE}-g++)

# Large-file interfaces (64-bit off_t and ino_t, readdir64). Under qemu-user the 64-bit host kernel hands
# out 64-bit inode numbers and directory offsets, which the 32-bit calls refuse with EOVERFLOW (readdir
# then ends at once); on the device they change nothing the code relies on. time_t stays 32-bit, as the
# device's libc has it.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# -Wno-psabi: GCC notes that the way some aggregates are passed changed in GCC 7.1; everything here is
# built by the one compiler, so the note only fills the log.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# Multiarch: target libraries live in /usr/lib/arm-linux-gnueabihf (and their CMake packages under its
# cmake/), headers in /usr/include and /usr/include/arm-linux-gnueabihf. With the library architecture set,
# every find_* call looks there and never in /usr/lib/x86_64-linux-gnu, so a host library cannot be picked.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPGRADER_CROSS_TRIPLE})
# The cross compiler's own runtime (libc, libstdc++) sits under this root.
set(CMAKE_FIND_ROOT_PATH /usr/${UPGRADER_CROSS_TRIPLE})
# Programs (pkg-config, the emulator) are the build machine's; libraries, headers and packages are
# searched under the root first and then in the multiarch folders of /usr, which hold the armhf copies.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads only the armhf .pc files (and the architecture-independent ones), never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${UPGRADER_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Target programs run under qemu-user: CTest runs the suites through it and gtest_discover_tests lists
# them through it. The loader and libc are the cross compiler's (the ones the binaries were linked
# against), so the prefix is its root and its lib folder comes before the multiarch copies.
find_program(UPGRADER_QEMU_ARM qemu-arm)
if(UPGRADER_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UPGRADER_QEMU_ARM} -L /usr/${UPGRADER_CROSS_TRIPLE}
      -E LD_LIBRARY_PATH=/usr/${UPGRADER_CROSS_TRIPLE}/lib:/usr/lib/${UPGRADER_CROSS_TRIPLE})
else()
  # Without it the suites cannot be listed after linking: build with -DUPGRADER_TESTS=OFF.
  message(STATUS "qemu-arm not found (Debian qemu-user): the armhf suites cannot run here")
endif()
