// cvn-keepalive under real Wine: it must end exactly when the host lets go of
// its standard input, stay otherwise, and cost nothing while it waits. The
// program changes nothing in a workspace, so it runs in the template itself.
#include "support/TempDir.h"
#include "support/WineWorkspace.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <gtest/gtest.h>

namespace {

constexpr int kStartTimeoutMs = 30000;
constexpr int kExitTimeoutMs = 20000;
// Long enough to be sure a process that should stay has not simply been slow
// to leave; a cold workspace start alone takes several seconds.
constexpr int kStaysRunningMs = 3000;
constexpr int kSettleTimeoutMs = 30000;
constexpr int kIdleMeasureMs = 2000;
constexpr int kIdleWindows = 5;

QString keepAliveExe()
{
    return QDir(qEnvironmentVariable("ORVANE_TEST_ENGINE_DIR")).filePath("tools/cvn-keepalive.exe");
}

// CPU time (user + system, in clock ticks) and voluntary context switches of
// every thread of the Linux process that runs the Windows program, and
// whether any of its threads is running or waiting for a processor.
struct ProcessUsage {
    qint64 cpuTicks = -1;
    qint64 wakeUps = 0;
    bool runnable = false;
};

// The state letter of stat(5), or 0.
char stateIn(const QByteArray &stat)
{
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : 0;
}

ProcessUsage usageOf(qint64 pid)
{
    ProcessUsage usage;
    const QByteArray stat = TempDir::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name may hold blanks; the fields we want follow its ")".
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return usage;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // Fields 14 and 15 of stat(5), counted from "state" as field 3.
    if (fields.size() < 13)
        return usage;
    usage.cpuTicks = fields[11].toLongLong() + fields[12].toLongLong();
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray status = TempDir::readFile(tasks.filePath(task + "/status"));
        for (const QByteArray &line : status.split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                usage.wakeUps += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        if (stateIn(TempDir::readFile(tasks.filePath(task + "/stat"))) == 'R')
            usage.runnable = true;
    }
    return usage;
}

class KeepAliveUnderWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString prefix = WineWorkspace::templatePrefix();
        ASSERT_TRUE(QFile::exists(prefix + "/system.reg")) << "no Wine workspace at " << prefix.toStdString();
        ASSERT_TRUE(QFile::exists(keepAliveExe())) << keepAliveExe().toStdString();
        m_process.setProcessEnvironment(WineWorkspace::templateProgramEnvironment());
        m_process.setProgram(WineWorkspace::wineRoot() + "/bin/wine");
    }

    void TearDown() override
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kExitTimeoutMs);
        }
    }

    void start(const QStringList &arguments)
    {
        m_process.setArguments(QStringList{keepAliveExe()} + arguments);
        m_process.start();
        ASSERT_TRUE(m_process.waitForStarted(kStartTimeoutMs)) << m_process.errorString().toStdString();
    }

    // The Windows program has started once its Linux process carries its name
    // and has stopped using processor time. On a loaded machine a process
    // still starting may get no processor for a while: it is then runnable,
    // not waiting.
    void waitUntilSettled()
    {
        QElapsedTimer timer;
        timer.start();
        qint64 last = -1;
        while (timer.elapsed() < kSettleTimeoutMs) {
            QThread::msleep(500);
            ASSERT_EQ(m_process.state(), QProcess::Running) << "the process ended while it should wait";
            const QByteArray name = TempDir::readFile(QStringLiteral("/proc/%1/comm").arg(m_process.processId()));
            const ProcessUsage usage = usageOf(m_process.processId());
            if (name.startsWith("cvn-keepalive") && usage.cpuTicks == last && !usage.runnable)
                return;
            last = usage.cpuTicks;
        }
        FAIL() << "cvn-keepalive did not settle within " << kSettleTimeoutMs << " ms";
    }

    void expectCleanExit()
    {
        ASSERT_TRUE(m_process.waitForFinished(kExitTimeoutMs)) << "cvn-keepalive did not end";
        EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(m_process.exitCode(), 0);
        EXPECT_TRUE(m_process.readAllStandardOutput().isEmpty());
        EXPECT_TRUE(m_process.readAllStandardError().isEmpty());
    }

    void expectStillRunning()
    {
        EXPECT_FALSE(m_process.waitForFinished(kStaysRunningMs))
            << "cvn-keepalive ended by itself with code " << m_process.exitCode();
    }

    QProcess m_process;
    TempDir m_dir;
};

TEST_F(KeepAliveUnderWine, EndsWhenTheHostClosesItsStandardInput)
{
    for (const QStringList &arguments : {QStringList{"--watch-stdin"}, QStringList{}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        start(arguments);
        waitUntilSettled();
        m_process.closeWriteChannel();
        expectCleanExit();
    }
}

TEST_F(KeepAliveUnderWine, EndsWhenTheHostClosesItsStandardInputAfterWritingData)
{
    start({"--watch-stdin"});
    waitUntilSettled();
    // More than one 64-byte read, with the reads racing the writes.
    m_process.write(QByteArray(1000, 'x'));
    ASSERT_TRUE(m_process.waitForBytesWritten(kExitTimeoutMs));
    m_process.write("abort\n");
    QThread::msleep(300);
    ASSERT_EQ(m_process.state(), QProcess::Running) << "data alone must not end it";
    m_process.closeWriteChannel();
    expectCleanExit();
}

TEST_F(KeepAliveUnderWine, ReadsAFileOnItsStandardInputToTheEndAndEnds)
{
    m_process.setStandardInputFile(m_dir.writeFile("input.bin", QByteArray(5000, 'y')));
    // The flag counts wherever it appears after the program name.
    for (const QStringList &arguments : {QStringList{"--watch-stdin"}, QStringList{"-v", "x--watch-stdin-y"}}) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        start(arguments);
        expectCleanExit();
    }
}

TEST_F(KeepAliveUnderWine, TheFlagInItsOwnProgramNameDoesNotCount)
{
    const QString renamed = m_dir.filePath("cvn--watch-stdin.exe");
    ASSERT_TRUE(QFile::copy(keepAliveExe(), renamed));
    m_process.setStandardInputFile(m_dir.writeFile("input.bin", QByteArray("short")));
    m_process.setArguments({renamed});
    m_process.start();
    ASSERT_TRUE(m_process.waitForStarted(kStartTimeoutMs));
    expectStillRunning();
}

TEST_F(KeepAliveUnderWine, WithoutTheFlagKeepsRunningOnAFileOrADevice)
{
    const QString file = m_dir.writeFile("input.bin", QByteArray("short"));
    for (const QString &input : {file, QProcess::nullDevice()}) {
        SCOPED_TRACE(input.toStdString());
        m_process.setStandardInputFile(input);
        start({"--quiet"});
        expectStillRunning();
        m_process.kill();
        ASSERT_TRUE(m_process.waitForFinished(kExitTimeoutMs));
    }
}

TEST_F(KeepAliveUnderWine, UsesNoProcessorTimeWhileItWaits)
{
    // A workspace of its own: programs that other tests run in the shared
    // template talk to the same wineserver, which wakes every process of it.
    const WineWorkspace workspace;
    QProcessEnvironment environment = m_process.processEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), workspace.prefixDirectory());
    m_process.setProcessEnvironment(environment);
    // Both ways of waiting: a blocked read on the host's pipe, and the
    // endless wait when standard input is not a pipe.
    struct Case { const char *what; QStringList arguments; bool onNullDevice; };
    for (const Case &c : {Case{"blocked read", {"--watch-stdin"}, false},
                          Case{"endless wait", {}, true}}) {
        SCOPED_TRACE(c.what);
        if (c.onNullDevice)
            m_process.setStandardInputFile(QProcess::nullDevice());
        start(c.arguments);
        waitUntilSettled();
        // A polling loop shows up as wake-ups even when each one is cheap:
        // one at 10 Hz or faster makes 20 or more in each measured 2 s. A few
        // stray ones (Wine's own threads on a loaded machine) are not a loop,
        // nor are those of the workspace's other processes while they still
        // start, which end: a loop wakes it in every window, so one quiet
        // window of a few is enough.
        bool quiet = false;
        qint64 ticks = 0;
        qint64 wakeUps = 0;
        for (int window = 0; window < kIdleWindows && !quiet; ++window) {
            const ProcessUsage before = usageOf(m_process.processId());
            QThread::msleep(kIdleMeasureMs);
            const ProcessUsage after = usageOf(m_process.processId());
            ASSERT_GE(before.cpuTicks, 0);
            ticks = after.cpuTicks - before.cpuTicks;
            wakeUps = after.wakeUps - before.wakeUps;
            quiet = ticks <= 2 && wakeUps <= 8;
        }
        EXPECT_TRUE(quiet) << "the last of " << kIdleWindows << " windows of " << kIdleMeasureMs << " ms: " << ticks
                           << " clock ticks, " << wakeUps << " wake-ups";
        m_process.kill();
        ASSERT_TRUE(m_process.waitForFinished(kExitTimeoutMs));
    }
}

// A Windows parent can start it with no standard-input handle at all, and
// reads its full exit code rather than the 8 bits the host receives.
TEST_F(KeepAliveUnderWine, AsSeenByAWindowsParent)
{
    struct Case { const char *how; const char *outcome; };
    for (const Case &c : {Case{"no-stdin", "running"}, Case{"pipe", "exited 0"}, Case{"pipe-after-data", "exited 0"}}) {
        SCOPED_TRACE(c.how);
        m_process.setArguments({KEEPALIVE_PROBE_EXE, "Z:" + QString(keepAliveExe()).replace('/', '\\'), c.how});
        m_process.start();
        ASSERT_TRUE(m_process.waitForStarted(kStartTimeoutMs));
        ASSERT_TRUE(m_process.waitForFinished(kStartTimeoutMs + kExitTimeoutMs));
        EXPECT_EQ(m_process.exitCode(), 0) << m_process.readAllStandardError().toStdString();
        EXPECT_EQ(m_process.readAllStandardOutput().trimmed().toStdString(), c.outcome);
    }
}

} // namespace
