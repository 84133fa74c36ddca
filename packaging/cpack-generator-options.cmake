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
# CPack's own list names the build tree (then the project, the component ALL
# and the prefix): the same tree is installed, one component at a time.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 binary_dir)
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component IN LISTS package_components)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${binary_dir}" duration-adder ${component} /)
endforeach()
