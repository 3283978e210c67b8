# Builds fuzz/ with clang into ${ORVANE_FUZZ_BUILD_DIR}; fuzzer binaries sit at
# ${ORVANE_FUZZ_BUILD_DIR}/<target>.
include(ExternalProject)
set(ORVANE_FUZZ_BUILD_DIR "${CMAKE_BINARY_DIR}/fuzz")
ExternalProject_Add(fuzzers
  SOURCE_DIR "${CMAKE_SOURCE_DIR}/fuzz"
  BINARY_DIR "${ORVANE_FUZZ_BUILD_DIR}"
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=clang-14
    -DCMAKE_CXX_COMPILER=clang++-14
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DORVANE_SOURCE_ROOT=${CMAKE_SOURCE_DIR}
    -DORVANE_WARNINGS_AS_ERRORS=${ORVANE_WARNINGS_AS_ERRORS}
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON
  INSTALL_COMMAND "")

# A bounded fuzzing run as a test labelled "fuzz" (not "quick": each run
# takes its full time).
function(orvane_add_fuzz_test name target seconds)
  if(ORVANE_BUILD_FUZZERS)
    set(corpus "${CMAKE_BINARY_DIR}/fuzz-corpus/${name}")
    file(MAKE_DIRECTORY "${corpus}")
    orvane_test_launcher(launcher)
    add_test(NAME ${name}
             COMMAND ${launcher} "${ORVANE_FUZZ_BUILD_DIR}/${target}" -max_total_time=${seconds} -rss_limit_mb=2048
                     "${corpus}" ${ARGN})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
