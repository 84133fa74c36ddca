# Cross-builds the program for another Linux architecture with Debian's cross
# compilers, and runs it under qemu-user wherever CMake runs a target program
# (the test suite does), but a 32-bit x86 one on x86-64, which runs it. binfmt_misc need not be registered: the emulator is
# named, not left to the kernel.
#
# LINUX_CROSS_ARCHITECTURE names the target by its Debian architecture, as
# packaging/data/targets lists it (arm64, say); dpkg-architecture gives its GNU
# triplet, the cross compiler's prefix (aarch64-linux-gnu), and the table
# names qemu's program for it.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LINUX_CROSS_ARCHITECTURE)
if(NOT LINUX_CROSS_ARCHITECTURE)
  message(FATAL_ERROR "Set LINUX_CROSS_ARCHITECTURE to the target's Debian architecture, for example arm64")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
read_target(DEBIAN ${LINUX_CROSS_ARCHITECTURE})
query_debian_architecture(cross_triplet DEB_HOST_GNU_TYPE -a${LINUX_CROSS_ARCHITECTURE})
string(REGEX MATCH "^[^-]+" cross_machine "${cross_triplet}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_machine})
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# x86-64 Linux runs 32-bit x86 programs itself, and the tests then force
# faults on the program as on a native one; elsewhere qemu-user runs it.
if(NOT (LINUX_CROSS_ARCHITECTURE STREQUAL "i386" AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64"))
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${TARGET_QEMU}-static)
endif()
