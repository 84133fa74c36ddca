# Reads the row of packaging/data/targets whose COLUMN (TRIPLET, DEBIAN, ...) is
# VALUE into TARGET_<COLUMN> (TARGET_DEBIAN, TARGET_ARCHIVE, TARGET_QEMU,
# ...), the columns named as the table's heading line (its last comment
# line) names them, or fails where the table has no such target.
function(read_target column value)
  set(table ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/data/targets)
  file(STRINGS ${table} comments REGEX "^#")
  file(STRINGS ${table} rows REGEX "^[^#]")
  list(GET comments -1 heading)
  string(REGEX REPLACE "^#[ \t]*" "" heading "${heading}")
  string(TOUPPER "${heading}" heading)
  string(REGEX REPLACE "[ \t]+" ";" columns "${heading}")
  list(FIND columns ${column} index)
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "[ \t]+" ";" words "${row}")
    list(GET words ${index} row_value)
    if(row_value STREQUAL value)
      foreach(name word IN ZIP_LISTS columns words)
        set(TARGET_${name} "${word}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "packaging/data/targets names no target whose ${column} is ${value}")
endfunction()

# Sets VARIABLE to dpkg-architecture's QUERY (DEB_HOST_GNU_TYPE, say) for
# the words that name the architecture (-aARCH, or -tTRIPLET).
function(query_debian_architecture variable query)
  execute_process(COMMAND dpkg-architecture ${ARGN} -q${query} OUTPUT_VARIABLE answer
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR answer STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture ${ARGN} -q${query} gives nothing: "
                        "Debian's dpkg-dev names the architectures of the Linux targets")
  endif()
  set(${variable} ${answer} PARENT_SCOPE)
endfunction()
