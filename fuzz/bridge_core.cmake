# Frame reading and request decoding of the bridge protocol: whatever a
# client sends must end in a request or an error value, never a crash.
find_package(nlohmann_json 3.10 REQUIRED)
file(GLOB bridge_core_fuzz_sources CONFIGURE_DEPENDS "${ORVANE_SOURCE_ROOT}/bridge/bridge_core/src/*.cpp")
orvane_add_fuzzer(bridge_frames_fuzzer
  "${ORVANE_SOURCE_ROOT}/bridge/bridge_core/fuzz/frames_fuzzer.cpp"
  ${bridge_core_fuzz_sources})
target_include_directories(bridge_frames_fuzzer PRIVATE "${ORVANE_SOURCE_ROOT}/bridge/bridge_core/include")
target_link_libraries(bridge_frames_fuzzer PRIVATE nlohmann_json::nlohmann_json)
