# The offline registry snapshot's hive readers over arbitrary text.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core)
set(registry_foundation_dir "${ORVANE_SOURCE_ROOT}/macapp/Orvane/Foundation")
orvane_add_fuzzer(registry_snapshot_fuzzer
  "${ORVANE_SOURCE_ROOT}/macapp/tests/Foundation/fuzz/RegistrySnapshotFuzzer.cpp"
  "${registry_foundation_dir}/FileStatStamp.cpp"
  "${registry_foundation_dir}/OfflineRegistrySnapshot.cpp"
  "${registry_foundation_dir}/RegistryHiveParser.cpp")
target_include_directories(registry_snapshot_fuzzer PRIVATE "${ORVANE_SOURCE_ROOT}/macapp/Orvane")
target_link_libraries(registry_snapshot_fuzzer PRIVATE Qt6::Core)
