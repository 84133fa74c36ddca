# Cross-builds the 32-bit Windows console program with MinGW-w64 and runs it
# under Wine wherever CMake runs a target program (the test suite does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(mingw_prefix i686-w64-mingw32)
# Debian has two variants of the compiler, win32 and posix (threads on
# winpthreads), and i686-w64-mingw32-g++ is whichever one the system's
# alternatives point to. They make other programs, so the variant is named.
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-win32)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)
# windres preprocesses the resource script with ${mingw_prefix}-gcc, which
# the alternatives point to either variant too: it is named as well, with
# the arguments that windres gives its own preprocessor.
set(CMAKE_RC_PREPROCESSOR ${mingw_prefix}-gcc-win32)
set(CMAKE_RC_FLAGS_INIT "--preprocessor=${CMAKE_RC_PREPROCESSOR} --preprocessor-arg=-E --preprocessor-arg=-xc-header --preprocessor-arg=-DRC_INVOKED")

set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
