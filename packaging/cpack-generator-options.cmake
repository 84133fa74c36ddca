# Read by CPack once for each generator, before it installs what the package
# holds. The archives hold the program with the documents as they stand; the
# Debian package holds it with the files laid out for Debian instead (see
# cmake/debian-package.cmake).
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_DURATION_ADDER_SOURCE_DATE_EPOCH}")
if(CPACK_GENERATOR STREQUAL "DEB")
  set(package_components program debian)
else()
  set(package_components program documents)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component IN LISTS package_components)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
       "${CPACK_DURATION_ADDER_BINARY_DIR}" duration-adder ${component} /)
endforeach()
