# Cross-builds the program for another Linux architecture with Debian's cross
# compilers, and runs it under qemu-user wherever CMake runs a target program
# (the test suite does). binfmt_misc need not be registered: the emulator is
# named, not left to the kernel.
#
# LINUX_CROSS_TRIPLET names the target, as the compiler's prefix does and
# packaging/targets lists it (aarch64-linux-gnu, say); the table names
# qemu's program for it.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LINUX_CROSS_TRIPLET)
if(NOT LINUX_CROSS_TRIPLET)
  message(FATAL_ERROR "Set LINUX_CROSS_TRIPLET to the target, for example aarch64-linux-gnu")
endif()
string(REGEX MATCH "^[^-]+" cross_machine "${LINUX_CROSS_TRIPLET}")
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
read_target(${LINUX_CROSS_TRIPLET})

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_machine})
set(CMAKE_CXX_COMPILER ${LINUX_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${LINUX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${TARGET_QEMU}-static)
