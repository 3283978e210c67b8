# Builds bridge/ twice more, under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each in a folder of its
# own, and runs their tests with the rest: labels "asan" and "tsan", names
# prefixed the same way. Each build's tests write sanitizer reports into its
# folder's "reports"; a last test per build fails when any report is there, so
# faults in the linkwell processes the tests start count as well.
#
# ASan with UBSan is built by clang: gcc 12's UBSan inside ASan writes its
# reports to standard error whatever the report path says, where a linkwell
# child's would pass unseen. TSan is built by gcc: clang 14's shared TSan
# runtime crashes at start, and its static one defines operator new, which
# test_frames replaces to count allocations.
include(ExternalProject)

set(ORVANE_SANITIZER_BUILDS "asan=clang-14=clang++-14=address,undefined" "tsan=gcc=g++=thread")
foreach(build IN LISTS ORVANE_SANITIZER_BUILDS)
  string(REPLACE "=" ";" parts "${build}")
  list(GET parts 0 label)
  list(GET parts 1 cc)
  list(GET parts 2 cxx)
  list(GET parts 3 sanitize)
  set(dir "${CMAKE_BINARY_DIR}/sanitize-${label}")
  ExternalProject_Add(bridge_${label}
    SOURCE_DIR "${CMAKE_SOURCE_DIR}/bridge"
    BINARY_DIR "${dir}"
    CMAKE_ARGS
      -DCMAKE_C_COMPILER=${cc}
      -DCMAKE_CXX_COMPILER=${cxx}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DORVANE_SANITIZE=${sanitize}
      -DORVANE_SANITIZER_LABEL=${label}
      -DLINKWELL_STUB_BACKEND=${LINKWELL_STUB_BACKEND}
      -DORVANE_WARNINGS_AS_ERRORS=${ORVANE_WARNINGS_AS_ERRORS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  # CTest reads the build's own test list when it runs; until the build has
  # been made there is nothing to read, and the check below says so.
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES
               "${CMAKE_BINARY_DIR}/sanitize-${label}-tests.cmake")
  file(WRITE "${CMAKE_BINARY_DIR}/sanitize-${label}-tests.cmake"
       "if(EXISTS \"${dir}/CTestTestfile.cmake\")\n  subdirs(\"${dir}\")\nelse()\n"
       "  add_test(${label}_bridge_built \"${CMAKE_COMMAND}\" -E false)\n"
       "  set_tests_properties(${label}_bridge_built PROPERTIES LABELS ${label})\nendif()\n")
endforeach()
