# The warnings every target of a project is compiled with: the host and its
# tests, linkwell, the fuzzers and the Windows-side components (each of the
# last three a project of its own, which includes this file and is handed the
# option). ORVANE_WARNINGS_AS_ERRORS makes them errors; scripts/test.sh, which
# CI runs, turns it on, while a developer's own build stays off so that a newer
# compiler's new warnings do not stop it. ORVANE_WARNING_FLAGS holds the same
# flags for compilers run by hand (the tests' Windows stand-ins).
option(ORVANE_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (scripts/test.sh turns this on)" OFF)
set(ORVANE_WARNING_FLAGS -Wall -Wextra)
if(ORVANE_WARNINGS_AS_ERRORS)
  list(APPEND ORVANE_WARNING_FLAGS -Werror)
endif()
add_compile_options(${ORVANE_WARNING_FLAGS})
