# The one time that goes into everything the build writes with a date (the
# manual page, the files in the packages), so that one commit gives the same
# bytes whoever builds it, wherever and whenever: the time of the last commit
# in a git checkout, the release date otherwise. A SOURCE_DATE_EPOCH already
# set in the environment is taken as it is, as the reproducible-builds
# convention asks.
#
# Sets DURATION_ADDER_SOURCE_DATE_EPOCH (seconds since 1970, UTC) and the
# environment's SOURCE_DATE_EPOCH for the rest of the configure step.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(DURATION_ADDER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(source_date_origin "SOURCE_DATE_EPOCH from the environment")
else()
  set(DURATION_ADDER_SOURCE_DATE_EPOCH "${DURATION_ADDER_RELEASE_DATE_EPOCH}")
  set(source_date_origin "the release date: no git history found")
  find_package(Git QUIET)
  if(Git_FOUND)
    # Only this tree's own history counts, not that of a checkout it was
    # unpacked into.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_dir)
    if(git_status EQUAL 0 AND git_top STREQUAL source_dir)
      execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                      OUTPUT_VARIABLE DURATION_ADDER_SOURCE_DATE_EPOCH
                      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      set(source_date_origin "the last commit")
    endif()
  endif()
endif()
if(NOT DURATION_ADDER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a whole number of seconds, "
                      "not '${DURATION_ADDER_SOURCE_DATE_EPOCH}'")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${DURATION_ADDER_SOURCE_DATE_EPOCH}")
string(TIMESTAMP source_date "%Y-%m-%d %H:%M:%S UTC" UTC)
message(STATUS "Dates in the manual page and the packages: ${source_date}, ${source_date_origin}")
