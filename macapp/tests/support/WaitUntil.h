#pragma once
// Turns the event loop until a condition holds or the time is up.

#include <functional>

namespace testsupport {

// True once `done` holds; false when `timeoutMs` passed first. The default
// leaves room for a loaded machine; it costs nothing once `done` holds.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 20000);

// Turns the event loop for `milliseconds` (at least once), for checks that
// something did not happen and for letting a window settle.
void turnEventLoop(int milliseconds);

} // namespace testsupport
