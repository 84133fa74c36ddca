# The one time that goes into everything the build writes with a date (the
# manual page, the files in the packages): the time of this version's entry
# in the Debian changelog, as Debian's own tools take it, which must fall on
# the day of its entry in CHANGELOG.md. So it is the same whoever builds the
# version, from a git checkout or from the source archive, wherever and
# whenever. A SOURCE_DATE_EPOCH already set in the environment is taken as
# it is, as the reproducible-builds convention asks.
#
# Sets DURATION_ADDER_SOURCE_DATE_EPOCH (seconds since 1970, UTC) and the
# environment's SOURCE_DATE_EPOCH for the rest of the configure step.

# The first version heading of CHANGELOG.md: "## [1.2.3] - 2026-12-20".
file(STRINGS CHANGELOG.md changelog_heading REGEX "^## \\[[0-9]" LIMIT_COUNT 1)
if(NOT changelog_heading MATCHES "^## \\[([^]]*)\\] - ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
  message(FATAL_ERROR "CHANGELOG.md: the first version heading is not '## [VERSION] - YYYY-MM-DD': "
                      "'${changelog_heading}'")
endif()
set(changelog_date ${CMAKE_MATCH_2})
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md: the first entry is for ${CMAKE_MATCH_1}, "
                      "but project() says ${PROJECT_VERSION}")
endif()

# The Debian changelog's first entry names VERSION-1, and its trailer line
# the time: " -- NAME <ADDRESS>  Sun, 20 Dec 2026 12:00:00 +0000".
file(STRINGS packaging/debian/changelog debian_changelog)
list(GET debian_changelog 0 debian_first_line)
set(DURATION_ADDER_DEBIAN_VERSION "${PROJECT_VERSION}-1")
if(NOT debian_first_line MATCHES "^duration-adder \\(${DURATION_ADDER_DEBIAN_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog does not start with an entry for "
                      "${DURATION_ADDER_DEBIAN_VERSION}: ${debian_first_line}")
endif()
list(FILTER debian_changelog INCLUDE REGEX "^ -- ")
list(GET debian_changelog 0 debian_trailer)
set(two "[0-9][0-9]")
if(NOT debian_trailer MATCHES
   "  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) (${two}${two}) (${two}):(${two}):(${two}) ([+-])(${two})(${two})$")
  message(FATAL_ERROR "packaging/debian/changelog: the first entry's trailer has no date: "
                      "${debian_trailer}")
endif()
# Each part is kept before the next regular expression overwrites the matches.
set(parts day=${CMAKE_MATCH_1} month_name=${CMAKE_MATCH_2} year=${CMAKE_MATCH_3}
          hour=${CMAKE_MATCH_4} minute=${CMAKE_MATCH_5} second=${CMAKE_MATCH_6}
          offset_sign=${CMAKE_MATCH_7} offset_hours=${CMAKE_MATCH_8} offset_minutes=${CMAKE_MATCH_9})
foreach(part IN LISTS parts)
  string(REGEX MATCH "^([a-z_]+)=0?(.+)$" part "${part}")
  # A leading zero is dropped, so that 08 is not taken for octal.
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND month_names "${month_name}" month_index)
if(month_index EQUAL -1)
  message(FATAL_ERROR "packaging/debian/changelog: no such month: ${month_name}")
endif()
math(EXPR month "${month_index} + 1")
# The time zone's offset, to be taken off the local time: east of UTC is ahead.
set(offset_operator -)
if(offset_sign STREQUAL "-")
  set(offset_operator +)
endif()
math(EXPR day_padded "${day} + 100")
math(EXPR month_padded "${month} + 100")
string(SUBSTRING "${day_padded}" 1 2 day_padded)
string(SUBSTRING "${month_padded}" 1 2 month_padded)
if(NOT changelog_date STREQUAL "${year}-${month_padded}-${day_padded}")
  message(FATAL_ERROR "packaging/debian/changelog: the first entry is dated "
                      "${year}-${month_padded}-${day_padded}, CHANGELOG.md's ${changelog_date}: "
                      "they must agree")
endif()

# Days since 1970-01-01 of a date in the Gregorian calendar, counted in
# years that start on 1 March, so that the leap day comes last.
set(shifted_year ${year})
if(month LESS_EQUAL 2)
  math(EXPR shifted_year "${year} - 1")
endif()
math(EXPR era "${shifted_year} / 400")
math(EXPR year_of_era "${shifted_year} - ${era} * 400")
math(EXPR day_of_year "(153 * ((${month} + 9) % 12) + 2) / 5 + ${day} - 1")
math(EXPR day_of_era "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
math(EXPR release_epoch "(${era} * 146097 + ${day_of_era} - 719468) * 86400 + ${hour} * 3600 + \
                         ${minute} * 60 + ${second} ${offset_operator} (${offset_hours} * 3600 + ${offset_minutes} * 60)")

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(DURATION_ADDER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(source_date_origin "SOURCE_DATE_EPOCH from the environment")
  if(NOT DURATION_ADDER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a whole number of seconds, "
                        "not '${DURATION_ADDER_SOURCE_DATE_EPOCH}'")
  endif()
else()
  set(DURATION_ADDER_SOURCE_DATE_EPOCH "${release_epoch}")
  set(source_date_origin "the entry for ${PROJECT_VERSION} in the changelogs")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${DURATION_ADDER_SOURCE_DATE_EPOCH}")
string(TIMESTAMP source_date "%Y-%m-%d %H:%M:%S UTC" UTC)
message(STATUS "Dates in the manual page and the packages: ${source_date}, ${source_date_origin}")
