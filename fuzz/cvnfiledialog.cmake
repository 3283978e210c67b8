# The file-dialog DLL's answer parser: whatever arrives on the port must end
# in a parsed answer or a failure, never a crash, a leak or a read past the
# received bytes.
orvane_add_fuzzer(fd_answer_fuzzer
  "${ORVANE_SOURCE_ROOT}/cvnfiledialog/fuzz/answer_fuzzer.c"
  "${ORVANE_SOURCE_ROOT}/cvnfiledialog/src/cvn_fd_json.c")
target_include_directories(fd_answer_fuzzer PRIVATE "${ORVANE_SOURCE_ROOT}/cvnfiledialog/src")
