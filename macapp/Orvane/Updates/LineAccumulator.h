#pragma once
// Splits the updater tool's standard output into lines as chunks arrive:
// a partial line waits for its line feed, white space around each line is
// trimmed (a CR before the LF goes with it) and blank lines are dropped. The
// output handler and the exit handling both feed it, so it has its own lock.

#include <QByteArray>
#include <QStringList>

#include <mutex>

class LineAccumulator {
public:
    // The complete lines in `chunk` and what was kept before it, in order;
    // with `flushRemaining` the unterminated rest too.
    QStringList append(const QByteArray &chunk, bool flushRemaining);

private:
    std::mutex m_lock;
    QByteArray m_buffer;
};
