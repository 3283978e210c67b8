# Writes one licence file: a heading, then each source file in turn, each
# after a line that names where it came from.
#   cmake -DOUTPUT=<file> -DTITLE=<text> -DSOURCES=<a,b,...> -P concat_licence.cmake
if(NOT OUTPUT OR NOT SOURCES)
  message(FATAL_ERROR "concat_licence.cmake needs OUTPUT and SOURCES")
endif()
string(REPLACE "," ";" SOURCES "${SOURCES}")
set(text "${TITLE}\n")
foreach(source IN LISTS SOURCES)
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "Licence source ${source} is missing")
  endif()
  file(READ "${source}" body)
  string(APPEND text "\n======================================================================\n"
                     "${source}\n"
                     "======================================================================\n\n"
                     "${body}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
