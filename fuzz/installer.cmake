# The installer verifier's own parsers (DER reader, SignedData walk, PE
# layout and certificate table), which read downloaded bytes before any
# signature has been checked. They use no Qt, so the fuzzer builds them alone.
set(installer_setup_dir "${ORVANE_SOURCE_ROOT}/macapp/Orvane/Setup")
orvane_add_fuzzer(authenticode_parsers_fuzzer
  "${ORVANE_SOURCE_ROOT}/macapp/tests/Setup/fuzz/AuthenticodeParsersFuzzer.cpp"
  "${installer_setup_dir}/DerReader.cpp"
  "${installer_setup_dir}/AuthenticodeSignedData.cpp"
  "${installer_setup_dir}/PEImageLayout.cpp")
target_include_directories(authenticode_parsers_fuzzer PRIVATE "${ORVANE_SOURCE_ROOT}/macapp/Orvane")
