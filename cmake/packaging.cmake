# Release packages, made by CPack from the install rules: a .tar.gz for
# Linux, a .zip for Windows, each with a SHA-256 checksum file beside it, all
# written to dist/.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" package_platform)
set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${package_platform}")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_SOURCE_DIR}/dist")

# Each package is written again so that one commit gives the same bytes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/rewrite-package.cmake")
set(CPACK_DURATION_ADDER_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_DURATION_ADDER_SOURCE_DATE_EPOCH "${DURATION_ADDER_SOURCE_DATE_EPOCH}")
include(CPack)
