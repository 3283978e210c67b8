#pragma once
// Splits the updater tool's standard output into lines as chunks arrive:
// a partial line waits for its line feed, white space around each line is
// trimmed (a CR before the LF goes with it) and blank lines are dropped. Each
// byte is looked at once, however the line is cut into chunks. A line longer
// than kMaxLineBytes is dropped whole: its bytes are let go as they arrive
// (so at most kMaxLineBytes are ever held), the owner is told once per such
// line, and the lines around it come through unchanged. The output handler
// and the exit handling both feed it, so it has its own lock.

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <mutex>

class LineAccumulator {
public:
    // 1 MiB, far above the tool's longest event line (a few hundred bytes).
    static constexpr qsizetype kMaxLineBytes = 1'048'576;

    // Called once for every line that is dropped for its length, outside the
    // lock, from whichever thread fed the chunk that crossed the limit.
    using OverlongLineHandler = std::function<void()>;

    explicit LineAccumulator(OverlongLineHandler onOverlongLine = {});

    // The complete lines in `chunk` and what was kept before it, in order;
    // with `flushRemaining` the unterminated rest too.
    QStringList append(const QByteArray &chunk, bool flushRemaining);
    // The bytes of the unterminated line held now; never above kMaxLineBytes.
    qsizetype bufferedBytes();

private:
    // Takes the next `size` bytes of the current line; false when they take
    // it past the limit (the line is then being dropped).
    bool takeLocked(const char *data, qsizetype size, int &overlongLines);
    void endLineLocked(QStringList &lines);

    const OverlongLineHandler m_onOverlongLine;
    std::mutex m_lock;
    QByteArray m_buffer;
    // The current line went past the limit; its bytes are dropped up to its line feed.
    bool m_dropping = false;
};
