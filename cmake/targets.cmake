# Reads the row of packaging/targets whose GNU triplet is TRIPLET into
# TARGET_<COLUMN> (TARGET_DEBIAN, TARGET_ARCHIVE, TARGET_QEMU, ...), or fails
# where the table has no such target.
function(read_target triplet)
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/targets rows REGEX "^[^#]")
  set(columns PRESET TRIPLET DEBIAN ARCHIVE QEMU OLDEST BELOW RELEASED)
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "[ \t]+" ";" words "${row}")
    list(GET words 1 row_triplet)
    if(row_triplet STREQUAL triplet)
      foreach(column word IN ZIP_LISTS columns words)
        set(TARGET_${column} "${word}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "packaging/targets names no target ${triplet}")
endfunction()
