# What the release packages need from the build: the notices of what is
# linked into the static program, found at build time from the linker's map
# and dpkg, the Debian package's files, and the target `packages`, which
# packs the tested program into dist/ (packaging/make-packages): for Linux a
# .tar.gz and a Debian package, for Windows a .zip.
#
# The archives and the Debian package name the platform as
# packaging/data/targets does for the compiler's target: a Linux one by its
# Debian architecture, which dpkg-architecture gives for the triplet, the
# Windows one by its triplet.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE target_triplet
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
include(cmake/targets.cmake)
if(WIN32)
  read_target(TRIPLET ${target_triplet})
else()
  query_debian_architecture(target_architecture DEB_HOST_ARCH -t${target_triplet})
  read_target(DEBIAN ${target_architecture})
endif()
set(package_platform ${TARGET_ARCHIVE})
set(debian_architecture ${TARGET_DEBIAN})
# The packages are named with project()'s version only in the commit that
# released it; packaging/project-version says how others are named.
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/packaging/project-version --package
                OUTPUT_VARIABLE DURATION_ADDER_PACKAGE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(DURATION_ADDER_DEBIAN_VERSION "${DURATION_ADDER_PACKAGE_VERSION}-1")
# The packaging scripts run under the system's Python, which dpkg knows and
# the buildinfo names, not under whichever python3 comes first on PATH.
find_program(DURATION_ADDER_PACKAGING_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# What is linked in is found with dpkg, so the packages are made on Debian or
# a system built from it.
find_program(DPKG_QUERY_EXECUTABLE dpkg-query)
if(NOT DPKG_QUERY_EXECUTABLE)
  message(FATAL_ERROR "The release packages are made with dpkg, which is not here: "
                      "configure with -DDURATION_ADDER_PACKAGING=OFF to build without them")
endif()

# The tools this build makes the program with, for the release's buildinfo.
file(WRITE ${PROJECT_BINARY_DIR}/toolchain.txt
     "compiler=${CMAKE_CXX_COMPILER}\nresource-compiler=${CMAKE_RC_COMPILER}\n"
     "resource-preprocessor=${CMAKE_RC_PREPROCESSOR}\nobjdump=${CMAKE_OBJDUMP}\nnm=${CMAKE_NM}\n")

# What is linked into the program: the notices that every package carries,
# the record that the SBOMs are written from, and for the Debian package the
# Built-Using field and the copyright file.
set(third_party_notices ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES)
set(describe_libraries ${DURATION_ADDER_PACKAGING_PYTHON}
    ${PROJECT_SOURCE_DIR}/packaging/describe_linked_libraries.py
    --map ${PROJECT_BINARY_DIR}/duration-adder.map --build-dir ${PROJECT_BINARY_DIR}
    --title "Third-party software in ${PROJECT_NAME} ${PROJECT_VERSION} for ${package_platform}"
    --notices ${third_party_notices} --record ${PROJECT_BINARY_DIR}/linked-libraries.json)
set(described_outputs ${third_party_notices} ${PROJECT_BINARY_DIR}/linked-libraries.json)
if(NOT WIN32)
  list(APPEND describe_libraries --built-using ${PROJECT_BINARY_DIR}/debian/built-using
       --debian-copyright ${PROJECT_BINARY_DIR}/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright)
  list(APPEND described_outputs ${PROJECT_BINARY_DIR}/debian/built-using
       ${PROJECT_BINARY_DIR}/debian/copyright)
endif()
add_custom_command(OUTPUT ${described_outputs}
                   COMMAND ${describe_libraries}
                   DEPENDS duration-adder ${PROJECT_SOURCE_DIR}/packaging/describe_linked_libraries.py
                           ${PROJECT_SOURCE_DIR}/packaging/data/libraries.json
                   VERBATIM)
add_custom_target(third-party-notices ALL DEPENDS ${described_outputs})
if(WIN32)
  install(FILES ${third_party_notices} DESTINATION . COMPONENT documents)
else()
  install(FILES ${third_party_notices} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documents)
  include(cmake/debian-package.cmake)
endif()

# packaging/make-packages reads what to make from this file: the archive's
# name, and for Linux the Debian package's, version and architecture.
set(packages_conf "name=${PROJECT_NAME}-${DURATION_ADDER_PACKAGE_VERSION}-${package_platform}\n"
                  "system=${CMAKE_SYSTEM_NAME}\n")
if(NOT WIN32)
  list(APPEND packages_conf
       "debian_file=${PROJECT_NAME}_${DURATION_ADDER_DEBIAN_VERSION}_${debian_architecture}.deb\n"
       "debian_version=${DURATION_ADDER_DEBIAN_VERSION}\n"
       "debian_architecture=${debian_architecture}\n")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/packages.conf ${packages_conf})
add_custom_target(packages
                  COMMAND ${PROJECT_SOURCE_DIR}/packaging/make-packages ${PROJECT_BINARY_DIR}
                          ${PROJECT_SOURCE_DIR}/dist
                  VERBATIM)
# It packs what the build made, and makes nothing itself.
add_dependencies(packages duration-adder third-party-notices)
if(NOT WIN32)
  add_dependencies(packages debian-package-files)
endif()
