# Cross-builds the program for another Linux architecture with Debian's cross
# compilers, and runs it under qemu-user wherever CMake runs a target program
# (the test suite does). binfmt_misc need not be registered: the emulator is
# named, not left to the kernel.
#
# LINUX_CROSS_TRIPLET names the target, as the compiler's prefix does:
# i686-linux-gnu, arm-linux-gnueabihf, aarch64-linux-gnu, s390x-linux-gnu.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LINUX_CROSS_TRIPLET)
if(NOT LINUX_CROSS_TRIPLET)
  message(FATAL_ERROR "Set LINUX_CROSS_TRIPLET to the target, for example aarch64-linux-gnu")
endif()
string(REGEX MATCH "^[^-]+" cross_machine "${LINUX_CROSS_TRIPLET}")
# qemu names its programs after the architecture, not always as the triplet does.
set(qemu_architecture_i686 i386)
set(qemu_architecture_arm arm)
set(qemu_architecture_aarch64 aarch64)
set(qemu_architecture_s390x s390x)
if(NOT DEFINED qemu_architecture_${cross_machine})
  message(FATAL_ERROR "No qemu-user program known for ${LINUX_CROSS_TRIPLET}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cross_machine})
set(CMAKE_CXX_COMPILER ${LINUX_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${LINUX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_architecture_${cross_machine}}-static)
