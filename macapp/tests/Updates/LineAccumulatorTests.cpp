/*
 * Checks how process output arriving in arbitrary pieces becomes whole lines, and when the next
 * data check is due. The accumulator is fed chunk by chunk and then flushed as at the process's
 * exit, so each case tells apart what comes out early and what the flush adds. Lines over the size
 * limit are dropped and reported through a callback, with the buffer staying bounded meanwhile.
 * The schedule is tested with a fixed time and no waiting.
 */
#include "Updates/DataCheckSchedule.h"
#include "Updates/LineAccumulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

struct ChunkCase {
    const char *name;
    std::vector<QByteArray> chunks;
    QStringList linesBeforeExit; // from the chunks, without a flush
    QStringList linesAtExit;     // from a final empty chunk with a flush
};

TEST(LineAccumulatorChunks, SplitTrimAndFlush)
{
    // The character cut in two shows that decoding has to wait for the whole line: the bytes C3
    // and A9 decoded apart would each become a replacement character. Lines of nothing but white
    // space are dropped, at the flush as well.
    const std::vector<ChunkCase> cases = {
        {"one line", {"{\"a\":1}\n"}, {"{\"a\":1}"}, {}},
        {"a line split across chunks", {"{\"ev", "ent\":1}", "\n"}, {"{\"event\":1}"}, {}},
        {"crlf ends like lf", {"one\r\ntwo\r\n"}, {"one", "two"}, {}},
        {"blank lines dropped", {"\n  \n\t\r\nx\n\n"}, {"x"}, {}},
        {"last line without a line feed", {"a\nb"}, {"a"}, {"b"}},
        {"blank rest at exit", {"a\n   "}, {"a"}, {}},
        {"many lines in one chunk", {"1\n2\n3\n4\n"}, {"1", "2", "3", "4"}, {}},
        {"invalid utf-8 replaced", {"\xff ok\n"}, {QString(QChar(0xFFFD)) + " ok"}, {}},
        {"a multibyte character split across chunks", {"caf\xc3", "\xa9\n"}, {QString::fromUtf8("caf\xc3\xa9")}, {}},
    };
    for (const ChunkCase &c : cases) {
        SCOPED_TRACE(c.name);
        LineAccumulator accumulator;
        QStringList lines;
        for (const QByteArray &chunk : c.chunks)
            lines += accumulator.append(chunk, false);
        EXPECT_EQ(lines, c.linesBeforeExit);
        EXPECT_EQ(accumulator.append({}, true), c.linesAtExit);
        // The first flush has emptied the buffer, so a second one must not return the rest again.
        EXPECT_EQ(accumulator.append({}, true), QStringList());
    }
}

// The lines as a failure message can show them: a long one as its length.
QStringList shown(const QStringList &lines)
{
    QStringList out;
    // Two long lines compare as equal here if their first 16 characters and their lengths agree,
    // which is enough for lines made of a single letter.
    for (const QString &line : lines)
        out << (line.size() <= 64 ? line : QStringLiteral("%1... (%2 characters)").arg(line.left(16)).arg(line.size()));
    return out;
}

// A line of `size` bytes of "x" cut into chunks of `chunkBytes`, then "\n".
std::vector<QByteArray> chunked(qsizetype size, qsizetype chunkBytes, const QByteArray &before = {},
                                const QByteArray &after = "\n")
{
    std::vector<QByteArray> chunks;
    if (!before.isEmpty())
        chunks.push_back(before);
    // The last chunk takes what is left: a size of 10 in chunks of 4 gives 4, 4 and 2 bytes.
    for (qsizetype sent = 0; sent < size; sent += chunkBytes)
        chunks.push_back(QByteArray(std::min(chunkBytes, size - sent), 'x'));
    chunks.push_back(after);
    return chunks;
}

TEST(LineAccumulatorChunks, ALineOverTheLimitIsDroppedWholeAndToldOnce)
{
    constexpr qsizetype limit = LineAccumulator::kMaxLineBytes;
    const QString longest(limit, QLatin1Char('x'));
    // The line feed does not count towards the limit. In the CR case limit - 1 letters and the CR
    // make up exactly the limit, and the CR is then trimmed. With "ab" in front the line is limit
    // + 2 bytes long, though the letters that follow would fit alone. The line that never ends is
    // told once, and the flush returns nothing of it, not even its last "yy".
    const struct {
        const char *name;
        std::vector<QByteArray> chunks;
        QStringList lines; // before and at the exit flush
        int overlong;
    } cases[] = {
        {"at the limit in one chunk", {QByteArray(limit, 'x') + "\n"}, {longest}, 0},
        {"at the limit in pieces", chunked(limit, 4096), {longest}, 0},
        {"at the limit with its CR", {QByteArray(limit - 1, 'x') + "\r\n"}, {longest.left(limit - 1)}, 0},
        {"one byte over in one chunk, between two lines", {"a\n" + QByteArray(limit + 1, 'x') + "\nb\n"}, {"a", "b"}, 1},
        {"one byte over in pieces, between two lines", chunked(limit + 1, 4096, "a\n", "\nb\n"), {"a", "b"}, 1},
        {"over the limit with a line begun before it", chunked(limit, 4096, "ab", "\nc\n"), {"c"}, 1},
        {"over the limit and never ended", chunked(2 * limit, 65536, "a\n", "yy"), {"a"}, 1},
        {"two long lines", {QByteArray(limit + 1, 'x') + "\n" + QByteArray(limit + 1, 'y') + "\nz"}, {"z"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int overlong = 0;
        LineAccumulator accumulator([&] { ++overlong; });
        QStringList lines;
        for (const QByteArray &chunk : c.chunks) {
            lines += accumulator.append(chunk, false);
            // Checked after each chunk, because an overlong line must not pile up while its end is
            // still awaited.
            EXPECT_LE(accumulator.bufferedBytes(), limit);
        }
        lines += accumulator.append({}, true);
        EXPECT_EQ(shown(lines), shown(c.lines));
        EXPECT_EQ(overlong, c.overlong);
        EXPECT_EQ(accumulator.bufferedBytes(), 0);
        // The dropping of an overlong line must end with the flush, or this new line would be lost
        // with it.
        EXPECT_EQ(accumulator.append("after\n", false), QStringList{QStringLiteral("after")});
    }
}

// Feeds one line of `size` bytes in 64 KiB chunks and its line feed; the
// fastest of a few runs, so a busy machine's pauses do not count.
std::chrono::nanoseconds fastestFeed(qsizetype size, qsizetype &mostBuffered)
{
    const QByteArray chunk(65536, 'x');
    std::chrono::nanoseconds fastest = std::chrono::nanoseconds::max();
    for (int run = 0; run < 3; ++run) {
        LineAccumulator accumulator;
        const auto start = std::chrono::steady_clock::now();
        for (qsizetype sent = 0; sent < size; sent += chunk.size()) {
            accumulator.append(chunk, false);
            // Keeps the largest value over all runs and calls, so the caller can check one number
            // at the end.
            mostBuffered = std::max(mostBuffered, accumulator.bufferedBytes());
        }
        // The leading line feed ends the long line, which is dropped as overlong. Only the short
        // line after it may come out, which proves that the reading goes on in the same chunk. The
        // size therefore has to be above the limit.
        const QStringList lines = accumulator.append("\n{\"event\":\"done\"}\n", true);
        fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
        EXPECT_EQ(shown(lines), QStringList{QStringLiteral("{\"event\":\"done\"}")});
    }
    return fastest;
}

TEST(LineAccumulatorChunks, A64MiBLineTakesLinearTimeAndBoundedMemory)
{
    using namespace std::chrono_literals;
    qsizetype mostBuffered = 0;
    // 256 chunks of 64 KiB here against 1024 below.
    const std::chrono::nanoseconds small = fastestFeed(16 << 20, mostBuffered);
    const std::chrono::nanoseconds large = fastestFeed(64 << 20, mostBuffered);
    // Four times the bytes; a rescan of the whole buffer per chunk takes
    // sixteen times as long.
    EXPECT_LT(large, 8 * std::max<std::chrono::nanoseconds>(small, 5ms))
        << "16 MiB: " << small.count() << " ns, 64 MiB: " << large.count() << " ns";
    EXPECT_LE(mostBuffered, LineAccumulator::kMaxLineBytes + 65536);
}

TEST(DataCheckScheduleRules, DueAfterSixHoursOrWhenTheStampLiesAhead)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    using namespace std::chrono_literals;
    // Six hours are 21600 s. A check 60 s ago leaves 21540 s to sleep; one 21570 s ago leaves 30
    // s, which is raised to the 60 s minimum. A pass that is due also sleeps 60 s. A stamp ahead
    // of now counts as due, since waiting for it to age could put off checks for as long as the
    // clock was wrong.
    const std::vector<std::tuple<const char *, std::optional<QDateTime>, bool, std::chrono::seconds>> cases = {
        {"never checked", std::nullopt, true, 60s},
        {"checked a minute ago", now.addSecs(-60), false, 21'540s},
        {"checked just under six hours ago", now.addSecs(-21'570), false, 60s},
        {"checked six hours ago", now.addSecs(-21'600), true, 60s},
        {"stamp a day in the future", now.addSecs(86'400), true, 60s},
        {"stamp a second in the future", now.addSecs(1), true, 60s},
    };
    for (const auto &[name, last, due, sleep] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DataCheckSchedule::isDue(last, now), due);
        EXPECT_EQ(DataCheckSchedule::sleepBeforeNextPass(last, now), sleep);
    }
}

} // namespace
