// Diagnostic lines on standard error. Every text that comes from outside the
// process (device strings, peer data, system messages) goes through
// sanitize_single_line before it is part of a line, so no device can start a
// line of its own, for instance a forged "HALTECH_BRIDGE_EVENT " line.
#pragma once

#include <string>
#include <string_view>

namespace bridge_core {

// A copy in which every carriage return and line feed is one blank.
std::string sanitize_single_line(std::string_view text);

// Writes `line` and a line feed to standard error under the process's one
// standard-error lock, so lines from different threads never interleave.
// The caller has sanitised every outside text in `line`. Errors are ignored.
void write_stderr_line(std::string_view line);

}  // namespace bridge_core
