// The scripted bridges behave as the launcher's failure cases expect.
#include "support/BridgeStandIns.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using BridgeStandIns::Kind;

// The ASSERT below returns from this helper alone, so a test goes on after a failed start and its
// own waits and comparisons then fail too. Port "0" is the default, and a test that needs a known
// number in the script's output passes its own.
void start(QProcess &bridge, Kind kind, const QString &port = QStringLiteral("0"))
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HALTECH_BRIDGE_PORT"), port);
    // The rest of the environment is inherited, so a bind address set in the developer's shell
    // would otherwise reach the script.
    environment.remove(QStringLiteral("HALTECH_BRIDGE_BIND"));
    bridge.setProcessEnvironment(environment);
    bridge.start(BridgeStandIns::path(kind), {QStringLiteral("--watch-stdin")});
    ASSERT_TRUE(bridge.waitForStarted(5000)) << BridgeStandIns::path(kind).toStdString();
}

// The scripts that run on end in `sleep`; once it is the process, signal
// dispositions are settled.
bool settled(const QProcess &bridge)
{
    // 250 attempts with 20 ms between them give the script about 5 s.
    for (int attempt = 0; attempt < 250; ++attempt) {
        // exec keeps the process ID and changes the name the kernel reports here, so the started
        // process itself must have become `sleep`; a `sleep` run as its child would not match. The
        // kernel ends the name with a newline, hence the trim.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(bridge.processId()));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep")
            return true;
        QThread::msleep(20);
    }
    return false;
}

// The first line on `channel`, waiting up to 5 s for it.
QByteArray line(QProcess &bridge, QProcess::ProcessChannel channel)
{
    // canReadLine() and readLine() look at the current read channel only, so it is chosen before
    // the loop.
    bridge.setReadChannel(channel);
    // Each arrival of data starts a new 5 s wait. When the wait fails, readLine() returns what is
    // there, perhaps part of a line or nothing, and the caller's comparison fails on it.
    while (!bridge.canReadLine() && bridge.waitForReadyRead(5000)) {
    }
    return bridge.readLine();
}

void killAndWait(QProcess &bridge)
{
    bridge.kill();
    EXPECT_TRUE(bridge.waitForFinished(5000));
}

TEST(BridgeStandIns, SilentPrintsNothingAndKeepsRunning)
{
    QProcess bridge;
    start(bridge, Kind::silent);
    EXPECT_FALSE(bridge.waitForFinished(700));
    EXPECT_EQ(bridge.state(), QProcess::Running);
    EXPECT_TRUE(bridge.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(bridge.readAllStandardError().isEmpty());
    killAndWait(bridge);
}

TEST(BridgeStandIns, StubBackendPrintsReadyLineAndNamesStub)
{
    QProcess bridge;
    start(bridge, Kind::stubBackend);
    ASSERT_TRUE(settled(bridge));
    const QByteArray ready = line(bridge, QProcess::StandardOutput);
    // The script was given port 0, yet the line must name a port without a leading zero: "=0"
    // fails the match, "=47213" passes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^HALTECH_BRIDGE_LISTENING_PORT=[1-9][0-9]*\n$"))
                    .match(QString::fromLatin1(ready))
                    .hasMatch())
        << ready.constData();
    const QByteArray banner = line(bridge, QProcess::StandardError);
    EXPECT_TRUE(banner.startsWith("haltech linkwell: listening on 127.0.0.1:")) << banner.constData();
    EXPECT_TRUE(banner.contains(" | backend: stub | ")) << banner.constData();
    EXPECT_EQ(bridge.state(), QProcess::Running);
    killAndWait(bridge);
}

TEST(BridgeStandIns, EarlyExitLeavesWithStatusThreeAndALine)
{
    QProcess bridge;
    start(bridge, Kind::earlyExit);
    ASSERT_TRUE(bridge.waitForFinished(5000));
    // An exit code means something only after a normal exit, so that is checked first.
    EXPECT_EQ(bridge.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(bridge.exitCode(), 3);
    EXPECT_TRUE(bridge.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(bridge.readAllStandardError().startsWith("haltech linkwell: "));
}

TEST(BridgeStandIns, IgnoresTermUntilKilled)
{
    QProcess bridge;
    start(bridge, Kind::ignoresTerm);
    // A SIGTERM sent before the script has set its signal handling could end it, and the test
    // would fail by chance.
    ASSERT_TRUE(settled(bridge));
    bridge.terminate();
    EXPECT_FALSE(bridge.waitForFinished(1000));
    EXPECT_EQ(bridge.state(), QProcess::Running);
    killAndWait(bridge);
    // QProcess reports death by a signal as a crash, so this shows the kill ended the script and
    // not an exit of its own.
    EXPECT_EQ(bridge.exitStatus(), QProcess::CrashExit);
}

TEST(BridgeStandIns, BindFailureSpeaksAsLinkwell)
{
    QProcess bridge;
    start(bridge, Kind::bindFailure, QStringLiteral("47213"));
    ASSERT_TRUE(bridge.waitForFinished(5000));
    EXPECT_EQ(bridge.exitCode(), 2);
    EXPECT_TRUE(bridge.readAllStandardOutput().isEmpty());
    EXPECT_EQ(bridge.readAllStandardError(),
              QByteArray("haltech linkwell: could not bind 127.0.0.1:47213: Address already in use\n"));
}

} // namespace
