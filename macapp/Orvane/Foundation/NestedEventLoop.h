#pragma once
// Work that must end before the program does, at a point where nobody can
// await it (the application's termination): the caller waits on a nested
// event loop, so the work's coroutines and their child processes keep being
// served meanwhile.

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

// Runs `task` to its end, or until `limit` has passed; true when it ended.
// A task still running at the limit goes on by itself. An exception of the
// task is rethrown here.
bool waitOnNestedEventLoop(QCoro::Task<void> task, std::optional<std::chrono::milliseconds> limit = std::nullopt);
