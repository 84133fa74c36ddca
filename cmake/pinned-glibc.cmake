# The Linux release programs are linked with one GNU C Library, the version
# that packaging/glibc.lock pins for every architecture, whatever libc the
# machine or the cross compiler has: its Debian packages are unpacked into
# the build tree at configure time (packaging/pinned_glibc.py fetches them
# into a cache first, where they are not there yet), and the compiler is
# told to take the C library's headers, start files and libraries from
# there, and from nowhere else. The C++ library and GCC's own headers and
# libraries stay the compiler's.
set(pinned_glibc_root ${PROJECT_BINARY_DIR}/pinned-glibc)
set(pinned_glibc_architecture ${debian_architecture_${CMAKE_SYSTEM_PROCESSOR}})
execute_process(COMMAND ${DURATION_ADDER_PACKAGING_PYTHON} ${PROJECT_SOURCE_DIR}/packaging/pinned_glibc.py
                        unpack --architecture ${pinned_glibc_architecture} --into ${pinned_glibc_root}
                RESULT_VARIABLE unpacked)
if(NOT unpacked EQUAL 0)
  message(FATAL_ERROR "The pinned glibc for ${pinned_glibc_architecture} cannot be unpacked (see above): "
                      "configure with -DDURATION_ADDER_PACKAGING=OFF to build with the system's own C library")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/glibc.lock)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
                OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The compiler's own search list, of which only the C++ library's folders and
# GCC's private include folder are kept: the rest are the C library's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -E -v -x c++ /dev/null
                OUTPUT_QUIET ERROR_VARIABLE compiler_says COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "#include <\\.\\.\\.> search starts here:\n(.*)\nEnd of search list\\." _ "${compiler_says}")
string(REPLACE "\n" ";" searched "${CMAKE_MATCH_1}")
set(pinned_glibc_flags -nostdinc)
foreach(folder IN LISTS searched)
  string(STRIP "${folder}" folder)
  get_filename_component(folder "${folder}" REALPATH)
  if(folder MATCHES "/c\\+\\+/[0-9]+(/|$)" OR folder MATCHES "/lib/gcc(-cross)?/[^/]+/[0-9]+/include$")
    list(APPEND pinned_glibc_flags -isystem${folder})
  endif()
endforeach()
list(APPEND pinned_glibc_flags -isystem${pinned_glibc_root}/usr/include/${multiarch}
            -isystem${pinned_glibc_root}/usr/include)
target_compile_options(duration-adder PRIVATE ${pinned_glibc_flags})
target_link_options(duration-adder PRIVATE -B${pinned_glibc_root}/usr/lib/${multiarch}/
                    -L${pinned_glibc_root}/usr/lib/${multiarch})
