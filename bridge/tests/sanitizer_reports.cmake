# The report folder of a sanitizer build's tests: MODE "clear" empties it
# before the tests; MODE "check" fails when any process of theirs, linkwell
# included, wrote a report, and shows the reports.
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${REPORTS}")
  file(MAKE_DIRECTORY "${REPORTS}")
  return()
endif()
file(GLOB found "${REPORTS}/report*")
if(found)
  foreach(report IN LISTS found)
    file(READ "${report}" text)
    message("${report}:\n${text}")
  endforeach()
  message(FATAL_ERROR "sanitizer reports were written")
endif()
