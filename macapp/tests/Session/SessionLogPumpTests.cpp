#include "Session/SessionLogPump.h"

#include "Foundation/LogStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const QString kLogFile = QStringLiteral("linkwell.log");

// The ready line, the banner and an event line whose "É" is cut between the
// second and third chunk, as three reads of the bridge's pipe.
const std::vector<QByteArray> kChunks = {
    "HALTECH_BRIDGE_LISTENING_PORT=49152\nhaltech linkwell: listening on 127.0.0.1:49152 | backend: libftdi",
    " | token: required\nHALTECH_BRIDGE_EVENT {\"event\":\"opened\",\"kind\":\"elite\",\"model\":\"\xC3",
    "\x89lite\",\"serial\":\"HT1\",\"detail\":\"\"}\nHALTECH_BRIDGE_EVENT {\"event\":\"closed\"}",
};

QString expectedLogText()
{
    QString text;
    for (const QByteArray &chunk : kChunks)
        text += QString::fromUtf8(chunk);
    return text;
}

struct BridgeRun {
    TempDir dir;
    std::shared_ptr<LogStore> logStore = std::make_shared<LogStore>(dir.filePath(QStringLiteral("logs")));
    std::shared_ptr<StartupLogCapture> capture = std::make_shared<StartupLogCapture>();

    QByteArray logBytes() const { return TempDir::readFile(dir.filePath(QStringLiteral("logs/") + kLogFile)); }
};

TEST(SessionLogPump, BridgeOutputIsLoggedCapturedAndParsedFromWholeLines)
{
    BridgeRun run;
    std::vector<BridgeDeviceEvent> events;
    auto pump = SessionLogPump::bridge(run.logStore, kLogFile, run.capture,
                                       [&events](const BridgeDeviceEvent &event) { events.push_back(event); });
    for (const QByteArray &chunk : kChunks)
        pump.consume(chunk);

    // The log and the capture decode each chunk by itself, so the cut
    // character is garbled there; the parsed line is whole. The last line
    // never ended, so it gives no event.
    EXPECT_EQ(QString::fromUtf8(run.logBytes()), expectedLogText());
    EXPECT_EQ(run.capture->text(), expectedLogText());
    EXPECT_TRUE(run.capture->text().contains(QChar::ReplacementCharacter));
    EXPECT_EQ(run.capture->listeningPort(), 49152);
    EXPECT_EQ(parseBackendKind(run.capture->text()), QStringLiteral("libftdi"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (BridgeDeviceEvent{BridgeDeviceEventType::opened, BridgeDeviceEventKind::elite,
                                            QString::fromUtf8("\xC3\x89lite"), QStringLiteral("HT1"), std::nullopt,
                                            ECUTransport::usb}));
}

TEST(SessionLogPump, WithoutAHandlerTheBridgeIsStillLoggedAndCaptured)
{
    BridgeRun run;
    auto pump = SessionLogPump::bridge(run.logStore, kLogFile, run.capture, nullptr);
    for (const QByteArray &chunk : kChunks)
        pump.consume(chunk);
    EXPECT_EQ(QString::fromUtf8(run.logBytes()), expectedLogText());
    EXPECT_EQ(run.capture->listeningPort(), 49152);
}

TEST(SessionLogPump, PlainOutputOnlyReachesTheLog)
{
    BridgeRun run;
    auto pump = SessionLogPump::plain(run.logStore, kLogFile);
    for (const QByteArray &chunk : kChunks)
        pump.consume(chunk);
    EXPECT_EQ(QString::fromUtf8(run.logBytes()), expectedLogText());
    EXPECT_TRUE(run.capture->text().isEmpty());
}

} // namespace
