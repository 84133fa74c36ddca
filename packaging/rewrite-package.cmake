# Run by CPack once it has written a package. CPack's own archives list the
# files in the order the disk gives them and record the builder as their
# owner, so two builds of one commit need not agree: each package is written
# again from the same files, in sorted order, owned by root, dated with the
# one date of the release.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "${CPACK_DURATION_ADDER_PYTHON}"
                          "${CMAKE_CURRENT_LIST_DIR}/write_reproducible_archive.py"
                          --date-epoch "${CPACK_DURATION_ADDER_SOURCE_DATE_EPOCH}"
                          "${CPACK_TEMPORARY_DIRECTORY}" "${package}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
