# Test conventions shared by every deliverable.
#
# Labels: "quick" for tests that need nothing but the build, "wine" for tests
# that start Wine, "fuzz" for the bounded fuzzing runs. Wine tests require the
# fixture "wine_workspace", whose setup test builds one template workspace per
# run at ORVANE_TEST_WINE_TEMPLATE. A Wine test may run programs in the
# template directly; a test that changes the registry, installs anything or
# stops the wineserver copies the template first (cp -a takes seconds; a new
# workspace takes a minute).
#
# Every test runs through run-with-test-home.sh, which gives it a home, XDG
# folders and a temporary folder of its own and removes them afterwards, so no
# test reads the user's settings and tests running side by side never meet
# each other's files. Each GoogleTest case is a CTest entry of its own,
# named <binary>.<suite>.<case>, so `ctest -R` selects single cases.
set(ORVANE_TEST_WINE_TEMPLATE "${CMAKE_BINARY_DIR}/wine-template/prefix")
set(ORVANE_TEST_ENGINE_DIR "${ORVANE_ENGINE_BUILD_DIR}")
set(ORVANE_TEST_HOME_WRAPPER "${CMAKE_CURRENT_LIST_DIR}/run-with-test-home.sh")
# The label of tests that need no Wine; a build of its own may choose another
# (the sanitizer builds of bridge/ label theirs "asan" and "tsan").
if(NOT DEFINED ORVANE_TEST_LABEL)
  set(ORVANE_TEST_LABEL quick)
endif()

find_package(GTest REQUIRED)
include(GoogleTest)

# The command prefix that runs a test in its own home with the shared test
# variables and the NAME=VALUE entries given after `out` set; ends with "--".
function(orvane_test_launcher out)
  set(${out}
    bash "${ORVANE_TEST_HOME_WRAPPER}"
    "ORVANE_TEST_ENGINE_DIR=${ORVANE_TEST_ENGINE_DIR}"
    "ORVANE_TEST_WINE_TEMPLATE=${ORVANE_TEST_WINE_TEMPLATE}"
    "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "ORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "QT_QPA_PLATFORM=offscreen"
    ${ARGN}
    --
    PARENT_SCOPE)
endfunction()

# The label of a test of kind WINE or quick, and the fixtures it requires
# (`fixtures` and, for a Wine test, the Wine workspace).
function(_orvane_test_kind wine fixtures label_out fixtures_out)
  if(wine)
    set(${label_out} wine PARENT_SCOPE)
    list(PREPEND fixtures wine_workspace)
  else()
    set(${label_out} ${ORVANE_TEST_LABEL} PARENT_SCOPE)
  endif()
  set(${fixtures_out} "${fixtures}" PARENT_SCOPE)
endfunction()

# A GoogleTest binary; every case becomes its own test. FIXTURES names CTest
# fixtures the cases require besides the Wine workspace.
function(orvane_add_gtest target)
  cmake_parse_arguments(ARG "WINE" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;FIXTURES" ${ARGN})
  # While several people add tests at once, a test whose source is not written
  # yet is skipped with a warning instead of breaking everyone's configure.
  # CI insists on every source.
  foreach(source IN LISTS ARG_SOURCES)
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
    endif()
    if(NOT EXISTS "${source}" AND NOT "$ENV{CI}" STREQUAL "true")
      message(WARNING "Skipping test ${target}: ${source} does not exist yet")
      return()
    endif()
  endforeach()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # GoogleTest's discovery runs the binary and its cases through the target's
  # emulator, which is how the home wrapper reaches every case.
  orvane_test_launcher(launcher ${ARG_ENVIRONMENT})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  # Listed when ctest starts, so the build never runs a test binary. Names
  # leave out the printed parameters, which may hold addresses.
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    NO_PRETTY_VALUES
    NO_PRETTY_TYPES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests would flatten list-valued properties, so the cases
  # get theirs from a file that ctest reads once it has listed them.
  _orvane_test_kind("${ARG_WINE}" "${ARG_FIXTURES}" label fixtures)
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake")
  file(WRITE "${properties_file}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
    "    LABELS [==[${label}]==] TIMEOUT [==[${ARG_TIMEOUT}]==] FIXTURES_REQUIRED [==[${fixtures}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# A test that is a command (a script, or a Windows program run under Wine).
# A first word that names a target runs that target's file.
function(orvane_add_command_test name)
  cmake_parse_arguments(ARG "WINE" "TIMEOUT" "COMMAND;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  list(POP_FRONT ARG_COMMAND program)
  if(TARGET ${program})
    set(program "$<TARGET_FILE:${program}>")
  endif()
  orvane_test_launcher(launcher ${ARG_ENVIRONMENT})
  add_test(NAME ${name} COMMAND ${launcher} ${program} ${ARG_COMMAND})
  _orvane_test_kind("${ARG_WINE}" "" label fixtures)
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED "${fixtures}")
endfunction()
