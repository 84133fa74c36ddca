# What the Debian package holds besides the program, in the places Debian's
# policy gives them: the manual page, the changelogs and the documents over
# 4 KiB (README.md, THIRD-PARTY-NOTICES) compressed (gzip -9n: at the highest
# level, with neither name nor date in the header), the licenses as a
# machine-readable copyright file, and the lintian overrides.
# They form the component "debian", which only the Debian package holds
# (packaging/make-packages): a plain `cmake --install` leaves them out.

# The copyright file holds the license text of LICENSE, after its title and
# copyright line, as Debian's format asks: each line indented by one space,
# blank lines written as " .". What is linked into the program is added at
# build time (see packaging.cmake).
file(STRINGS LICENSE license_lines)
list(FILTER license_lines EXCLUDE REGEX "^(MIT License|Copyright .*)$")
set(debian_license_lines "")
foreach(line IN LISTS license_lines)
  if(NOT line STREQUAL "")
    list(APPEND debian_license_lines " ${line}")
  elseif(debian_license_lines)
    list(APPEND debian_license_lines " .")
  endif()
endforeach()
list(JOIN debian_license_lines "\n" DEBIAN_LICENSE_TEXT)
configure_file(packaging/data/debian/copyright.in debian/copyright.in @ONLY)

set(debian_compressed "")
foreach(pair IN ITEMS "${PROJECT_BINARY_DIR}/duration-adder.1|duration-adder.1"
                      "${PROJECT_SOURCE_DIR}/CHANGELOG.md|changelog"
                      "${PROJECT_SOURCE_DIR}/packaging/data/debian/changelog|changelog.Debian"
                      "${PROJECT_SOURCE_DIR}/README.md|README.md"
                      "${third_party_notices}|THIRD-PARTY-NOTICES")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  set(compressed ${PROJECT_BINARY_DIR}/debian/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} debian/${name}
                     COMMAND gzip -9nf debian/${name}
                     DEPENDS ${source} VERBATIM)
  list(APPEND debian_compressed ${compressed})
endforeach()
add_custom_target(debian-package-files ALL DEPENDS ${debian_compressed})

set(debian_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/duration-adder)
install(FILES ${PROJECT_BINARY_DIR}/debian/duration-adder.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/README.md.gz
              ${PROJECT_BINARY_DIR}/debian/THIRD-PARTY-NOTICES.gz
              ${PROJECT_BINARY_DIR}/debian/changelog.gz ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${debian_docdir} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/data/debian/lintian-overrides RENAME duration-adder
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT debian EXCLUDE_FROM_ALL)
