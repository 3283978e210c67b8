#pragma once
// Turns the event loop until a condition holds or the time is up.

#include <functional>

namespace testsupport {

// True once `done` holds; false when `timeoutMs` passed first.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 5000);

// Turns the event loop for `milliseconds`, for checks that something did
// not happen.
void turnEventLoop(int milliseconds);

} // namespace testsupport
