/*
 * Follows bridge output from raw bytes to the facts read out of it. BridgeLineBuffer joins byte
 * chunks and releases text only once a line is finished, so its lines can go straight to
 * BridgeDeviceEvent::parse. StartupLogCapture collects already decoded text up to a limit, then
 * answers questions about the listening port and the last meaningful line. parseBackendKind needs
 * no capture and searches a log string directly. Apart from the splitting and limit tests, the
 * checks are table-driven, with a new buffer or capture for each row that needs one.
 */
#include "Session/BridgeDeviceEvent.h"
#include "Session/BridgeLineBuffer.h"
#include "Session/StartupLogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// "Élite" with its É as two UTF-8 bytes, so a chunk can end between them.
const QByteArray kEventLine =
    "HALTECH_BRIDGE_EVENT {\"event\":\"attached\",\"kind\":\"elite\",\"model\":\"\xC3\x89lite 2500\","
    "\"serial\":\"HT1\",\"detail\":\"\"}\n";

// Tries each cut that leaves both parts non-empty, because a read can end at any byte. Wherever
// the cut falls, the outcome must be one line that parses to the same model.
TEST(BridgeLineBufferSplitting, AnEventLineCutAnywhereGivesOneIntactEvent)
{
    // The cut just after C3 leaves the first byte of É in one chunk and its second byte, 89, in
    // the next.
    const qsizetype insideCharacter = kEventLine.indexOf("\xC3") + 1;
    // Stopping before size() keeps the final line feed in the second chunk, so the first append
    // can never finish the line.
    for (qsizetype cut = 1; cut < kEventLine.size(); ++cut) {
        // Adds the cut position to failure messages, which would otherwise not tell which pass of
        // the loop failed.
        SCOPED_TRACE(cut);
        BridgeLineBuffer buffer;
        const QByteArrayView line(kEventLine);
        EXPECT_TRUE(buffer.append(line.first(cut)).isEmpty());
        const QStringList lines = buffer.append(line.sliced(cut));
        // The fatal form is needed: lines.first() below must not run on an empty list.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_FALSE(lines.first().contains(QChar::ReplacementCharacter));
        const std::optional<BridgeDeviceEvent> event = BridgeDeviceEvent::parse(lines.first());
        // Also fatal, because the event is dereferenced on the next line.
        ASSERT_TRUE(event);
        EXPECT_EQ(event->model, QString::fromUtf8("\xC3\x89lite 2500"));
        // Proves that the cut really is harmful without the buffer, so the check for replacement
        // characters above has something to catch.
        if (cut == insideCharacter) { // decoded per chunk, the same bytes are garbled
            EXPECT_TRUE(QString::fromUtf8(line.first(cut)).endsWith(QChar::ReplacementCharacter));
        }
    }
}

// The chunks go to one buffer in order, so a row can describe a line that begins in one chunk and
// ends in a later one.
struct SplitCase {
    const char *name;
    std::vector<QByteArray> chunks;
    QStringList expected; // lines returned across all chunks
};

class BridgeLineBufferCases : public testing::TestWithParam<SplitCase> {};

// Whatever is still unterminated after the last chunk must not appear in the result: "a\nb"
// followed by "c" yields only "a", with "bc" held back.
TEST_P(BridgeLineBufferCases, YieldOnlyFinishedLines)
{
    BridgeLineBuffer buffer;
    QStringList lines;
    for (const QByteArray &chunk : GetParam().chunks)
        lines += buffer.append(chunk);
    EXPECT_EQ(lines, GetParam().expected);
}

// Only a line feed ends a line. A carriage return directly before it is removed, but one elsewhere
// is kept as text: "one\rtwo" then "\n" gives a single line with the return still inside. Lines of
// blanks alone are dropped, and an invalid byte such as FF becomes a replacement character without
// costing the rest of its line.
INSTANTIATE_TEST_SUITE_P(
    Chunks, BridgeLineBufferCases,
    testing::Values(
        SplitCase{"BlankLinesBetweenAreDropped", {"one\n\n   \t\ntwo\n"}, {"one", "two"}},
        SplitCase{"CrLfLosesItsCr", {"one\r\n"}, {"one"}},
        SplitCase{"CrAloneEndsNothing", {"one\rtwo", "\rthree"}, {}},
        SplitCase{"CrStaysInsideTheLine", {"one\rtwo", "\n"}, {"one\rtwo"}},
        SplitCase{"ManyLinesInOneChunk", {"a\nb\nc"}, {"a", "b"}},
        SplitCase{"UnterminatedLastLineIsHeld", {"a\nb", "c"}, {"a"}},
        SplitCase{"IllFormedBytesBecomeReplacement", {"x\xFFy\n"}, {QString::fromUtf8("x\xEF\xBF\xBDy")}}),
    [](const testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

struct PortCase {
    const char *name;
    const char *capture;
    std::optional<int> expected;
};

class StartupLogCapturePort : public testing::TestWithParam<PortCase> {};

// An invalid ready line is passed over rather than ending the search: with ports 0, 4000 and 5000
// on successive lines the answer is 4000.
TEST_P(StartupLogCapturePort, ReadsTheFirstValidReadyLine)
{
    StartupLogCapture capture;
    capture.append(QString::fromUtf8(GetParam().capture));
    EXPECT_EQ(capture.listeningPort(), GetParam().expected);
}

// Valid ports run from 1 to 65535, and a number too large for an integer is refused like 65536.
// Blanks may precede the prefix but not the number, and a plus sign is accepted. The line must be
// finished, since "491" could be the start of 49152 and would pass as a port itself. The U+2028
// separator also counts as a line end.
INSTANTIATE_TEST_SUITE_P(
    ReadyLines, StartupLogCapturePort,
    testing::Values(
        PortCase{"AsLinkwellWritesIt", "HALTECH_BRIDGE_LISTENING_PORT=49152\n", 49152},
        PortCase{"CrLfEnded", "HALTECH_BRIDGE_LISTENING_PORT=8080\r\n", 8080},
        PortCase{"LowestAndHighest", "HALTECH_BRIDGE_LISTENING_PORT=1\n", 1},
        PortCase{"Highest", "HALTECH_BRIDGE_LISTENING_PORT=65535\n", 65535},
        PortCase{"Zero", "HALTECH_BRIDGE_LISTENING_PORT=0\n", std::nullopt},
        PortCase{"TooHigh", "HALTECH_BRIDGE_LISTENING_PORT=65536\n", std::nullopt},
        PortCase{"FarTooHigh", "HALTECH_BRIDGE_LISTENING_PORT=99999999999999999999\n", std::nullopt},
        PortCase{"Empty", "HALTECH_BRIDGE_LISTENING_PORT=\n", std::nullopt},
        PortCase{"Negative", "HALTECH_BRIDGE_LISTENING_PORT=-5000\n", std::nullopt},
        PortCase{"BlankAfterEquals", "HALTECH_BRIDGE_LISTENING_PORT= 5000\n", std::nullopt},
        PortCase{"NotDigits", "HALTECH_BRIDGE_LISTENING_PORT=50a0\n", std::nullopt},
        PortCase{"PlusSign", "HALTECH_BRIDGE_LISTENING_PORT=+5000\n", 5000},
        PortCase{"BlanksBeforePrefix", "  \tHALTECH_BRIDGE_LISTENING_PORT=5000\n", 5000},
        PortCase{"TextBeforePrefix", "bridge: HALTECH_BRIDGE_LISTENING_PORT=5000\n", std::nullopt},
        PortCase{"FirstValidWins",
                 "HALTECH_BRIDGE_LISTENING_PORT=0\nHALTECH_BRIDGE_LISTENING_PORT=4000\n"
                 "HALTECH_BRIDGE_LISTENING_PORT=5000\n",
                 4000},
        PortCase{"AfterOtherOutput", "haltech linkwell starting\u2028HALTECH_BRIDGE_LISTENING_PORT=7000\n", 7000},
        PortCase{"HalfWrittenLineIsNotRead", "HALTECH_BRIDGE_LISTENING_PORT=491", std::nullopt}),
    [](const testing::TestParamInfo<PortCase> &info) { return std::string(info.param.name); });

// The limit counts what a reader sees as characters, so neither bytes nor UTF-16 units can be used
// to predict where the text is cut.
TEST(StartupLogCaptureLimit, KeepsTheFirst8192UserPerceivedCharacters)
{
    // "e" with a combining acute accent is two UTF-16 units but one character,
    // and so is a CR LF pair.
    const QString accented = QStringLiteral("e\u0301").repeated(4000);
    StartupLogCapture capture;
    // Uses 4000 accented characters plus 4190 plain ones, 8190 in all, leaving room for two.
    capture.append(accented + QString(4190, QLatin1Char('x')));
    // The pair counts once, bringing the total to 8191.
    capture.append(QStringLiteral("\r\n"));
    // "a" is character 8192 and fills the capture; "b" is dropped.
    capture.append(QStringLiteral("ab"));
    capture.append(QStringLiteral("\nHALTECH_BRIDGE_LISTENING_PORT=5000\n"));
    // The kept text is 12193 UTF-16 units long: 8000 for the accented part, 4190 plain, two for CR
    // LF and one for "a".
    EXPECT_EQ(capture.text(), accented + QString(4190, QLatin1Char('x')) + QStringLiteral("\r\na"));
    // The ready line came after the capture was full, so its port cannot be found. A port is
    // readable only if it is announced within the limit.
    EXPECT_EQ(capture.listeningPort(), std::nullopt);
}

struct SummaryCase {
    const char *name;
    const char *capture;
    std::optional<QString> expected;
};

class StartupLogCaptureSummary : public testing::TestWithParam<SummaryCase> {};

// Ready lines, event lines and blank lines are skipped, even when indented, so the summary is the
// last line meant for a person. If nothing else was captured, there is no summary.
TEST_P(StartupLogCaptureSummary, IsTheLastOtherLine)
{
    StartupLogCapture capture;
    capture.append(QString::fromUtf8(GetParam().capture));
    EXPECT_EQ(capture.summaryLine(), GetParam().expected);
}

// Unlike the port, the summary may come from an unfinished line, as "last words" shows: a process
// that stops abruptly may never write its final line feed. Outer blanks are trimmed from the
// result.
INSTANTIATE_TEST_SUITE_P(
    Captures, StartupLogCaptureSummary,
    testing::Values(
        SummaryCase{"Empty", "", std::nullopt},
        SummaryCase{"OnlyReadyAndEvents",
                    "HALTECH_BRIDGE_LISTENING_PORT=5000\n  HALTECH_BRIDGE_EVENT {\"event\":\"attached\"}\n\n",
                    std::nullopt},
        SummaryCase{"EndsWithAnError",
                    "haltech linkwell: listening on 127.0.0.1:5000 | backend: libftdi | token: required\n"
                    "HALTECH_BRIDGE_EVENT {\"event\":\"attached\"}\n"
                    "linkwell: cannot bind 127.0.0.1:5000: Address already in use  \n",
                    QStringLiteral("linkwell: cannot bind 127.0.0.1:5000: Address already in use")},
        SummaryCase{"LastLineWithoutLineEnd", "first\nlast words", QStringLiteral("last words")}),
    [](const testing::TestParamInfo<SummaryCase> &info) { return std::string(info.param.name); });

struct BackendCase {
    const char *name;
    const char *log;
    std::optional<QString> expected;
};

class ParseBackendKind : public testing::TestWithParam<BackendCase> {};

// Within a line, "backend:" is tried before "backend=" regardless of position, so "backend=serial
// backend: libftdi" gives libftdi. A marker with no token after it is not final: the other marker
// and then later lines are tried.
TEST_P(ParseBackendKind, FindsTheFirstToken)
{
    EXPECT_EQ(parseBackendKind(QString::fromUtf8(GetParam().log)), GetParam().expected);
}

// A token ends at a blank, comma, semicolon or closing bracket, and such separators before it are
// skipped, so "backend: ,;) libftdi" still gives libftdi. The result is in lower case. An
// unfinished line is ignored, because "libf" would otherwise be returned as a complete name.
INSTANTIATE_TEST_SUITE_P(
    Logs, ParseBackendKind,
    testing::Values(
        BackendCase{"Banner",
                    "HALTECH_BRIDGE_LISTENING_PORT=5000\n"
                    "haltech linkwell: listening on 127.0.0.1:5000 | backend: libftdi | token: required\n",
                    QStringLiteral("libftdi")},
        BackendCase{"VersionLine", "haltech-linkwell 1.2.0 (backend: libftdi)\n", QStringLiteral("libftdi")},
        BackendCase{"AnyCaseComesBackLower", "BACKEND: STUB\n", QStringLiteral("stub")},
        BackendCase{"EqualsMarker", "bridge backend=serial;fallback\n", QStringLiteral("serial")},
        BackendCase{"EndsAtComma", "backend: libftdi,serial\n", QStringLiteral("libftdi")},
        BackendCase{"EndsAtBracket", "[backend: stub]\n", QStringLiteral("stub")},
        BackendCase{"SeparatorsAfterMarkerSkipped", "backend: ,;) libftdi\n", QStringLiteral("libftdi")},
        BackendCase{"EmptyColonTriesEquals", "backend=serial backend: )\n", QStringLiteral("serial")},
        BackendCase{"EmptyMarkerTriesNextLine", "backend:\nbackend: libftdi\n", QStringLiteral("libftdi")},
        BackendCase{"ColonBeforeEquals", "backend=serial backend: libftdi\n", QStringLiteral("libftdi")},
        BackendCase{"NoMarker", "haltech linkwell starting\n", std::nullopt},
        BackendCase{"HalfWrittenLineIsNotRead", "haltech linkwell: listening | backend: libf", std::nullopt}),
    [](const testing::TestParamInfo<BackendCase> &info) { return std::string(info.param.name); });

} // namespace
