# The updater tool's event-line reader over arbitrary text.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
orvane_add_fuzzer(updater_cli_event_fuzzer
  "${ORVANE_SOURCE_ROOT}/macapp/tests/Updates/fuzz/UpdaterCLIEventFuzzer.cpp"
  "${ORVANE_SOURCE_ROOT}/macapp/Orvane/Updates/UpdaterCLIEvent.cpp")
target_include_directories(updater_cli_event_fuzzer PRIVATE "${ORVANE_SOURCE_ROOT}/macapp/Orvane")
target_link_libraries(updater_cli_event_fuzzer PRIVATE Qt6::Core)
