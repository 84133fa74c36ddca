# The version's date, from the first version heading of CHANGELOG.md
# ("## 1.2.3 - 2026-12-20"), which must name project()'s version: the
# manual page is dated with it, so every build of one version writes the same
# page, whoever builds it, wherever and whenever. The packages' files are
# dated at the time of the Debian changelog's entry (packaging/make-release
# checks that it falls on this day).
#
# Sets DURATION_ADDER_MANUAL_DATE ("December 20, 2026").
file(STRINGS CHANGELOG.md changelog_heading REGEX "^## [0-9]" LIMIT_COUNT 1)
if(NOT changelog_heading MATCHES "^## ([0-9][^ ]*) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "CHANGELOG.md: the first version heading is not '## VERSION - YYYY-MM-DD': "
                      "'${changelog_heading}'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md: the first entry is for ${CMAKE_MATCH_1}, "
                      "but project() says ${PROJECT_VERSION}")
endif()
set(month_names January February March April May June July August September October November December)
math(EXPR month_index "${CMAKE_MATCH_3} - 1")
list(GET month_names ${month_index} month_name)
math(EXPR day "${CMAKE_MATCH_4}")
set(DURATION_ADDER_MANUAL_DATE "${month_name} ${day}, ${CMAKE_MATCH_2}")
