# Links the static Linux program with the GNU C Library below
# DURATION_ADDER_GLIBC_ROOT (its usr/include and usr/lib/MULTIARCH, as
# Debian's libc6-dev and linux-libc-dev lay them out), in place of the C
# library that the compiler would take: the release's packages take the
# system's own, the multiarch libc6-dev of each architecture (root /), where
# a cross compiler would take the copy of its own cross toolchain; and anyone
# may relink the program with another, as the LGPL allows. The compiler is told to take the C library's
# headers, start files and libraries from there, and from nowhere else; the
# C++ library and GCC's own headers and libraries stay the compiler's.
# The root without a trailing slash, so that / gives the paths as the system
# names them.
string(REGEX REPLACE "/+$" "" glibc_root "${DURATION_ADDER_GLIBC_ROOT}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
                OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
foreach(needed IN ITEMS usr/include/stdio.h usr/lib/${multiarch}/libc.a)
  if(NOT EXISTS "${glibc_root}/${needed}")
    message(FATAL_ERROR "DURATION_ADDER_GLIBC_ROOT is ${DURATION_ADDER_GLIBC_ROOT}, which holds no "
                        "${needed}: it must be the root of an unpacked glibc for ${multiarch}")
  endif()
endforeach()

# The compiler's own search list, of which only the C++ library's folders and
# GCC's private include folder are kept: the rest are the C library's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -v -x c++ /dev/null
                OUTPUT_QUIET ERROR_VARIABLE compiler_says COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)\nEnd of search list\\." _ "${compiler_says}")
string(REPLACE "\n" ";" searched "${CMAKE_MATCH_1}")
set(glibc_root_flags -nostdinc)
foreach(folder IN LISTS searched)
  string(STRIP "${folder}" folder)
  get_filename_component(folder "${folder}" REALPATH)
  if(folder MATCHES "/c\\+\\+/[0-9]+(/|$)" OR folder MATCHES "/lib/gcc(-cross)?/[^/]+/[0-9]+/include$")
    list(APPEND glibc_root_flags -isystem${folder})
  endif()
endforeach()
list(APPEND glibc_root_flags -isystem${glibc_root}/usr/include/${multiarch}
            -isystem${glibc_root}/usr/include)
target_compile_options(duration-adder PRIVATE ${glibc_root_flags})
target_link_options(duration-adder PRIVATE -B${glibc_root}/usr/lib/${multiarch}/
                    -L${glibc_root}/usr/lib/${multiarch})
