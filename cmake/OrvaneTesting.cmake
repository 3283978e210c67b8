# Test conventions shared by every deliverable.
#
# Labels: "quick" for tests that need nothing but the build, "wine" for tests
# that start Wine. Wine tests require the fixture "wine_workspace", whose
# setup test builds one template workspace per run at ORVANE_TEST_WINE_TEMPLATE.
# A Wine test may run programs in the template directly; a test that changes
# the registry, installs anything or stops the wineserver copies the template
# first (cp -a takes seconds; a new workspace takes a minute).
set(ORVANE_TEST_WINE_TEMPLATE "${CMAKE_BINARY_DIR}/wine-template/prefix")
set(ORVANE_TEST_ENGINE_DIR "${ORVANE_ENGINE_BUILD_DIR}")

find_package(GTest REQUIRED)

function(orvane_add_gtest target)
  cmake_parse_arguments(ARG "WINE" "TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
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
  set(env
    "ORVANE_TEST_ENGINE_DIR=${ORVANE_TEST_ENGINE_DIR}"
    "ORVANE_TEST_WINE_TEMPLATE=${ORVANE_TEST_WINE_TEMPLATE}"
    "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "ORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "QT_QPA_PLATFORM=offscreen"
    ${ARG_ENVIRONMENT})
  add_test(NAME ${target} COMMAND ${target})
  if(ARG_WINE)
    set_tests_properties(${target} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_workspace)
  else()
    set_tests_properties(${target} PROPERTIES LABELS quick)
  endif()
  set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
endfunction()

# A test that is a command (a script, or a Windows program run under Wine).
function(orvane_add_command_test name)
  cmake_parse_arguments(ARG "WINE" "TIMEOUT" "COMMAND;ENVIRONMENT;DEPENDS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set(env
    "ORVANE_TEST_ENGINE_DIR=${ORVANE_TEST_ENGINE_DIR}"
    "ORVANE_TEST_WINE_TEMPLATE=${ORVANE_TEST_WINE_TEMPLATE}"
    "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "ORVANE_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${ARG_ENVIRONMENT})
  if(ARG_WINE)
    set_tests_properties(${name} PROPERTIES LABELS wine FIXTURES_REQUIRED wine_workspace)
  else()
    set_tests_properties(${name} PROPERTIES LABELS quick)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
endfunction()
