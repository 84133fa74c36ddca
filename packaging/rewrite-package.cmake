# Run by CPack once it has written a package, so that two builds of one
# commit agree byte for byte. CPack's own archives list the files in the
# order the disk gives them and record the builder as their owner: each is
# written again from the same files, in sorted order, owned by root, dated
# with the one date of the release. Its Debian packages are reproducible but
# for their members' modes, which follow the umask: those are set, and the
# Built-Using field that CPack cannot write is added.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    set(rewrite finish_deb_package.py --date-epoch "${CPACK_DURATION_ADDER_SOURCE_DATE_EPOCH}"
                --built-using "${CPACK_DURATION_ADDER_BUILT_USING_FILE}" "${package}")
  else()
    set(rewrite write_reproducible_archive.py --date-epoch "${CPACK_DURATION_ADDER_SOURCE_DATE_EPOCH}"
                "${CPACK_TEMPORARY_DIRECTORY}" "${package}")
  endif()
  list(TRANSFORM rewrite PREPEND "${CMAKE_CURRENT_LIST_DIR}/" AT 0)
  execute_process(COMMAND "${CPACK_DURATION_ADDER_PYTHON}" ${rewrite} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
