#include "Updates/DataCheckSchedule.h"
#include "Updates/LineAccumulator.h"

#include <gtest/gtest.h>

namespace {

struct ChunkCase {
    const char *name;
    std::vector<QByteArray> chunks;
    QStringList linesBeforeExit; // from the chunks, without a flush
    QStringList linesAtExit;     // from a final empty chunk with a flush
};

TEST(LineAccumulatorChunks, SplitTrimAndFlush)
{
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
        EXPECT_EQ(accumulator.append({}, true), QStringList());
    }
}

TEST(DataCheckScheduleRules, DueAfterSixHoursOrWhenTheStampLiesAhead)
{
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    using namespace std::chrono_literals;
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
