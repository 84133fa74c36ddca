# Release packages, made by CPack from the install rules into dist/: for
# Linux a .tar.gz and a Debian package, for Windows a .zip. One commit, built
# with the same versions of the tools and libraries, gives the same bytes
# whoever builds it, wherever and whenever.
#
# The archives name the architecture as `uname -m` prints it, but armhf for
# 32-bit ARM with hard float, whose `uname -m` names the core (armv7l); the
# Debian packages as Debian does.
set(archive_architecture_arm armhf)
set(debian_architecture_x86_64 amd64)
set(debian_architecture_i686 i386)
set(debian_architecture_arm armhf)
set(debian_architecture_aarch64 arm64)
set(debian_architecture_s390x s390x)
set(archive_architecture ${CMAKE_SYSTEM_PROCESSOR})
if(DEFINED archive_architecture_${CMAKE_SYSTEM_PROCESSOR})
  set(archive_architecture ${archive_architecture_${CMAKE_SYSTEM_PROCESSOR}})
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${archive_architecture}" package_platform)
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${package_platform}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_SOURCE_DIR}/dist")
# The program is packaged as it was tested, less its symbols, with the strip
# tool of its own toolchain.
set(CPACK_STRIP_FILES ON)
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "No strip tool found for ${CMAKE_CXX_COMPILER}")
endif()
# The packaging scripts run under the system's Python, which dpkg knows and
# the buildinfo names (its zlib compresses the archives), not under whichever
# python3 comes first on PATH.
find_program(DURATION_ADDER_PACKAGING_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# What is linked in is found with dpkg, so the packages are made on Debian or
# a system built from it.
find_program(DPKG_QUERY_EXECUTABLE dpkg-query)
if(NOT DPKG_QUERY_EXECUTABLE)
  message(FATAL_ERROR "The release packages are made with dpkg, which is not here: "
                      "configure with -DDURATION_ADDER_PACKAGING=OFF to build without them")
endif()

if(NOT WIN32)
  include(cmake/pinned-glibc.cmake)
endif()

# The tools this build makes the program with, for the release's buildinfo.
file(WRITE ${PROJECT_BINARY_DIR}/toolchain.txt
     "compiler=${CMAKE_CXX_COMPILER}\nstrip=${CMAKE_STRIP}\nobjcopy=${CMAKE_OBJCOPY}\n"
     "resource-compiler=${CMAKE_RC_COMPILER}\nresource-preprocessor=${CMAKE_RC_PREPROCESSOR}\n"
     "date-epoch=${DURATION_ADDER_SOURCE_DATE_EPOCH}\n")

# What is linked into the program, found at build time from the linker's map
# and dpkg: the notices that every package carries, and for the Debian
# package the Built-Using field and the copyright file.
set(third_party_notices ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES)
set(describe_libraries ${DURATION_ADDER_PACKAGING_PYTHON}
    ${PROJECT_SOURCE_DIR}/packaging/describe_linked_libraries.py
    --map ${PROJECT_BINARY_DIR}/duration-adder.map --build-dir ${PROJECT_BINARY_DIR}
    --title "Third-party software in ${PROJECT_NAME} ${PROJECT_VERSION} for ${package_platform}"
    --notices ${third_party_notices})
set(described_outputs ${third_party_notices})
if(NOT WIN32)
  list(APPEND describe_libraries --pinned-root ${pinned_glibc_root} --built-using ${PROJECT_BINARY_DIR}/debian/built-using
       --debian-copyright ${PROJECT_BINARY_DIR}/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright)
  list(APPEND described_outputs ${PROJECT_BINARY_DIR}/debian/built-using
       ${PROJECT_BINARY_DIR}/debian/copyright)
endif()
add_custom_command(OUTPUT ${described_outputs}
                   COMMAND ${describe_libraries}
                   DEPENDS duration-adder ${PROJECT_SOURCE_DIR}/packaging/describe_linked_libraries.py
                   VERBATIM)
add_custom_target(third-party-notices ALL DEPENDS ${described_outputs})
if(WIN32)
  install(FILES ${third_party_notices} DESTINATION . COMPONENT documents)
else()
  install(FILES ${third_party_notices} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documents)
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ DEB)
  include(cmake/debian-package.cmake)
endif()

set(CPACK_PACKAGE_CONTACT "duration-adder authors <duration-adder@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "add two durations and write the total in days, hours, minutes and seconds")
set(CPACK_PACKAGE_DESCRIPTION
    "duration-adder reads two durations, each given as hours, minutes and seconds,
from input.txt in the current directory, and writes their exact total as
days, hours, minutes and seconds, on one line, to output.txt. The inputs may
be any 64-bit integers, negative and unnormalised ones included.
Every failure is reported on one line with exit status 1, and a failed run
leaves no result in output.txt.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(DEFINED debian_architecture_${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture_${CMAKE_SYSTEM_PROCESSOR}})
endif()

# Which components each package holds, and the release date, are set for
# each generator in turn: the date must be in CPack's own environment.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack-generator-options.cmake")
set(CPACK_DURATION_ADDER_SOURCE_DATE_EPOCH "${DURATION_ADDER_SOURCE_DATE_EPOCH}")

# CPack's archives take the order of their entries from the disk and their
# owner from the builder, and its Debian packages the modes of their folders
# and members from the umask: the staged folders are set right before they
# are packed, and each package once it is written. CPack cannot write a
# Built-Using field: that is added to the Debian package then too.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/set-staged-folder-modes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/rewrite-package.cmake")
set(CPACK_DURATION_ADDER_PYTHON "${DURATION_ADDER_PACKAGING_PYTHON}")
set(CPACK_DURATION_ADDER_BUILT_USING_FILE "${PROJECT_BINARY_DIR}/debian/built-using")
include(CPack)
