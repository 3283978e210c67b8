// WineRunner without Wine: the environment, the parsers, the owner tag, and
// the commands as a scripted Wine root receives them.
#include "support/RunTask.h"
#include "FakeWineRoot.h"
#include "support/FullDisk.h"
#include "support/TempDir.h"

#include "Foundation/LogStore.h"
#include "Foundation/ProcessRunner.h"
#include "Foundation/UpdaterServiceState.h"
#include "Foundation/WineRunner.h"
#include "Foundation/FileOperations.h"
#include "Foundation/WineserverOwnership.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace {

// Gives each test a fresh scripted Wine root, a log store writing under it and a WineRunner
// configured from the same fields. A test scripts answers through fake, runs an operation to its
// end with runTask, then compares the calls the fake recorded and the log text. Tests that need
// other fields build a second runner and may still share logStore.
class ScriptedWine : public ::testing::Test {
protected:
    // The initializers read fake.fields(), so fake has to be constructed before the other two
    // members. The logs folder is made in the body, before a test can run a command that logs.
    ScriptedWine()
        : logStore(std::make_shared<LogStore>(fake.fields().logsDirectory))
        , runner(EngineConfig(fake.fields()), logStore)
    {
        QDir().mkpath(fake.fields().logsDirectory);
    }

    // A log that cannot be opened reads as an empty string, so an isEmpty() check passes both for
    // a missing file and for an empty one. Tests that expect text use contains(), which fails in
    // both cases.
    QString logText(const QString &file) const
    {
        QFile log(QDir(fake.fields().logsDirectory).filePath(file));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    // Runs the task and hands back the ProcessRunnerError it threw, so that the caller can check
    // its kind, command, exit code and tail. Other exception types are not caught here and end the
    // test as an unexpected exception.
    template <typename Task>
    ProcessRunnerError expectFailure(Task &&task)
    {
        try {
            testsupport::runTask(std::forward<Task>(task));
        } catch (const ProcessRunnerError &error) {
            return error;
        }
        // ADD_FAILURE is used because gtest's fatal FAIL() needs a function returning void. The
        // test is marked failed and goes on with a placeholder error of exit code 0, so its later
        // expectations may fail as well.
        ADD_FAILURE() << "the operation did not fail";
        return ProcessRunnerError::nonZeroExit({}, 0, {});
    }

    // Members are constructed in the order declared here, whatever the initializer list says. Both
    // logStore and runner depend on fake, and runner also takes logStore, so reordering these
    // lines would read objects that do not exist yet.
    FakeWineRoot fake;
    std::shared_ptr<LogStore> logStore;
    WineRunner runner;
};

TEST(WineRunnerEnvironment, SetsTheWorkspaceVariablesOverTheInheritedOnes)
{
    TempDir dir;
    EngineConfig::Fields fields = EngineConfig::fieldsUnder(dir.path());
    // The priority file is really written, which is what makes the GNUTLS variable appear below.
    // The next test writes none and expects the inherited value to stay.
    fields.gnutlsPriorityFile = dir.writeFile(QStringLiteral("engine/gnutls-priority"), "NORMAL");
    const WineRunner runner(EngineConfig(fields), nullptr);
    qputenv("ORVANE_TEST_INHERITED", "kept");
    // A wrong prefix in the process environment shows that the runner's own value wins, while the
    // unrelated variable set above must pass through unchanged.
    qputenv("WINEPREFIX", "/somewhere/else");

    const auto env = runner.baseEnvironment(WineOverridesMode::standard, QStringLiteral("-all"));

    EXPECT_EQ(env.value(QStringLiteral("ORVANE_TEST_INHERITED")), QStringLiteral("kept"));
    EXPECT_EQ(env.value(QStringLiteral("WINEPREFIX")), fields.appSupportDirectory + QStringLiteral("/prefix"));
    EXPECT_EQ(env.value(QStringLiteral("WINE")), fields.wineRoot + QStringLiteral("/bin/wine"));
    EXPECT_EQ(env.value(QStringLiteral("WINESERVER")), fields.wineRoot + QStringLiteral("/bin/wineserver"));
    EXPECT_EQ(env.value(QStringLiteral("WINEDEBUG")), QStringLiteral("-all"));
    // Wine's bin folder comes first, so its programs are found before any of the same name in the
    // system folders.
    EXPECT_EQ(env.value(QStringLiteral("PATH")),
              fields.wineRoot + QStringLiteral("/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
    EXPECT_EQ(env.value(QStringLiteral("GNUTLS_SYSTEM_PRIORITY_FILE")), fields.gnutlsPriorityFile);
    EXPECT_EQ(env.value(QStringLiteral("DOTNET_gcConcurrent")), QStringLiteral("0"));
    EXPECT_EQ(env.value(QStringLiteral("COMPlus_gcConcurrent")), QStringLiteral("0"));
    EXPECT_EQ(env.value(QStringLiteral("DOTNET_ThreadPool_UseWindowsThreadPool")), QStringLiteral("1"));
    qunsetenv("WINEPREFIX");
}

// Each row builds the environment in layers: the inherited variables, then what the mode and debug
// level set, then the extra entries. The last row shows the final layer winning: extra replaces
// both the debug level passed in and the PATH the runner computed.
TEST(WineRunnerEnvironment, OverridesFollowTheModeAndExtraComesLast)
{
    TempDir dir;
    const WineRunner runner(EngineConfig(EngineConfig::fieldsUnder(dir.path())), nullptr);
    // Both variables are inherited on purpose. The overrides value must disappear even in unset
    // mode, whereas the priority file path must survive because this configuration has no file of
    // its own.
    qputenv("WINEDLLOVERRIDES", "inherited=n");
    qputenv("GNUTLS_SYSTEM_PRIORITY_FILE", "/inherited/priority");

    struct Case {
        WineOverridesMode mode;
        WineRunner::Environment extra;
        // An empty optional means that the variable must be absent, which is not the same as being
        // set to an empty string. The loop therefore checks contains() for those rows rather than
        // comparing values.
        std::optional<QString> overrides;
        QString debug;
        QString path;
    };
    const QString standardPath = EngineConfig(EngineConfig::fieldsUnder(dir.path())).winePathEnv();
    const Case cases[] = {
        {WineOverridesMode::disableMscoree,
         {},
         QStringLiteral("mscoree=d;mshtml=d;winemenubuilder.exe=d"),
         QStringLiteral("err+all,fixme-all"),
         standardPath},
        {WineOverridesMode::standard,
         {},
         QStringLiteral("mshtml=d;winemenubuilder.exe=d"),
         QStringLiteral("err+all,fixme-all"),
         standardPath},
        {WineOverridesMode::unset, {}, std::nullopt, QStringLiteral("err+all,fixme-all"), standardPath},
        {WineOverridesMode::unset,
         {{QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("iphlpapi=n,b;mshtml=d;winemenubuilder.exe=d")}},
         QStringLiteral("iphlpapi=n,b;mshtml=d;winemenubuilder.exe=d"),
         QStringLiteral("err+all,fixme-all"),
         standardPath},
        {WineOverridesMode::standard,
         {{QStringLiteral("WINEDEBUG"), QStringLiteral("+loaddll")}, {QStringLiteral("PATH"), QStringLiteral("/x")}},
         QStringLiteral("mshtml=d;winemenubuilder.exe=d"),
         QStringLiteral("+loaddll"),
         QStringLiteral("/x")},
    };
    for (const Case &c : cases) {
        const auto env = runner.baseEnvironment(c.mode, QStringLiteral("err+all,fixme-all"), c.extra);
        if (c.overrides)
            EXPECT_EQ(env.value(QStringLiteral("WINEDLLOVERRIDES")), *c.overrides);
        else
            EXPECT_FALSE(env.contains(QStringLiteral("WINEDLLOVERRIDES")));
        EXPECT_EQ(env.value(QStringLiteral("WINEDEBUG")), c.debug);
        EXPECT_EQ(env.value(QStringLiteral("PATH")), c.path);
        // No priority file shipped: the inherited value is left alone.
        EXPECT_EQ(env.value(QStringLiteral("GNUTLS_SYSTEM_PRIORITY_FILE")), QStringLiteral("/inherited/priority"));
    }
    qunsetenv("WINEDLLOVERRIDES");
    qunsetenv("GNUTLS_SYSTEM_PRIORITY_FILE");
}

// State words in the output decide first, in any letter case, and the exit code counts when none
// is found. RUNNING beats STOPPED even on a later line, and STOP_PENDING reads as stopped. Without
// a known word, code 0 gives unknown and a non-zero code gives notInstalled, so empty output means
// unknown with 0 but notInstalled with 1.
TEST(WineRunnerParsers, ServiceQueryStateByFirstWordThenExitCode)
{
    struct Case {
        qint32 exitCode;
        const char *output;
        UpdaterServiceState expected;
    };
    const Case cases[] = {
        {0, "SERVICE_NAME: NexusUpdaterAWS\r\n        STATE              : 4  RUNNING\r\n",
         UpdaterServiceState::running},
        {0, "STATE : 1 STOPPED\nlater RUNNING", UpdaterServiceState::running},
        {0, "state : 2 start_pending", UpdaterServiceState::starting},
        {0, "STATE : 3 STOP_PENDING", UpdaterServiceState::stopped},
        {0, "STATE : 1  STOPPED", UpdaterServiceState::stopped},
        {36, "[SC] OpenService FAILED 1060:", UpdaterServiceState::notInstalled},
        {1, "The specified service does not exist as an installed service.", UpdaterServiceState::notInstalled},
        {0, "", UpdaterServiceState::unknown},
        {1, "", UpdaterServiceState::notInstalled},
        {0, "something else entirely", UpdaterServiceState::unknown},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WineRunner::parseSCQueryState(c.exitCode, QString::fromLatin1(c.output)), c.expected) << c.output;
}

// Every listed state must survive the trip to text and back. The text is matched exactly,
// including case: \"Running\" gives a state, while \"running\" and a null string give none.
TEST(WineRunnerParsers, UpdaterServiceStateRawValuesAreExact)
{
    for (auto state : {UpdaterServiceState::notInstalled, UpdaterServiceState::stopped, UpdaterServiceState::starting,
                       UpdaterServiceState::running, UpdaterServiceState::failed, UpdaterServiceState::unknown})
        EXPECT_EQ(updaterServiceStateFromRawValue(rawValue(state)), state);
    EXPECT_EQ(rawValue(UpdaterServiceState::notInstalled), QStringLiteral("Not installed"));
    EXPECT_EQ(updaterServiceStateFromRawValue(QStringLiteral("Running")), UpdaterServiceState::running);
    EXPECT_EQ(updaterServiceStateFromRawValue(QStringLiteral("running")), std::nullopt);
    EXPECT_EQ(updaterServiceStateFromRawValue(QString()), std::nullopt);
}

// Lines whose name matches but whose number does not parse are skipped, so \"0x\" without digits
// gives way to the 0x10 on the next line, which is 16. In the first row 0x80ea8 is 524288 + 3752 =
// 528040.
TEST(WineRunnerParsers, RegQueryDwordTakesTheFirstLineThatReads)
{
    struct Case {
        const char *output;
        std::optional<qint64> expected;
    };
    // The rows also fix how loose the match is. Letter case is ignored, ReleaseCandidate is
    // accepted for Release, and the type column is not checked. Decimal numbers may carry a sign,
    // but a sign after 0x is refused, as is a hex value too large for qint64.
    const Case cases[] = {
        {"\r\nHKEY_LOCAL_MACHINE\\Software\\...\\Full\r\n    Release    REG_DWORD    0x80ea8\r\n", 528040},
        {"release REG_DWORD 0x\nRelease REG_DWORD 0x10", 16},
        {"Release REG_DWORD nonsense\nRelease REG_DWORD 42", 42},
        {"ReleaseCandidate REG_DWORD 7", 7},
        {"  RELEASE REG_SZ -12", -12},
        {"Release REG_DWORD +5", 5},
        {"Release REG_DWORD 0x-5", std::nullopt},
        {"Release REG_DWORD 0xffffffffffffffffff", std::nullopt},
        {"Version REG_DWORD 0x1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WineRunner::parseRegQueryDWORD(QString::fromLatin1(c.output), QStringLiteral("Release")), c.expected)
            << c.output;
}

// The first flag stands for the cvnlocalauth subkey and the second for MSV1_0. A line counts when
// the path ends in that subkey, ignoring case and trailing blanks, so ControlSet001 is as good as
// CurrentControlSet, but a deeper key such as cvnlocalauth\\extra does not count.
TEST(WineRunnerParsers, LsaQueryListsSubkeysAsFullPaths)
{
    const QString both =
        QStringLiteral("\r\nHKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Lsa\r\n    Notification Packages   "
                       " REG_MULTI_SZ    "
                       "scecli\r\n\r\nHKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth\r\n"
                       "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Lsa\\MSV1_0");
    EXPECT_EQ(WineRunner::parseLsaRegQuery(both), (LsaPackageState{true, true}));
    EXPECT_EQ(WineRunner::parseLsaRegQuery(
                  QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\LSA\\CVNLOCALAUTH  ")),
              (LsaPackageState{true, false}));
    EXPECT_EQ(WineRunner::parseLsaRegQuery(QStringLiteral("...\\Control\\Lsa\\cvnlocalauth\\extra")),
              (LsaPackageState{false, false}));
}

// The Unix root appears as drive Z:, and the path is cleaned on the way: the double slash and the
// \"./\" part vanish. Quotes would become part of the name, because the result is passed on as a
// single process argument.
TEST(WineRunnerParsers, WindowsPathKeepsSpacesAndAddsNoQuotes)
{
    EXPECT_EQ(WineRunner::windowsPath(QStringLiteral("/tmp/Haltech Packages//NSP Setup/./a b.msi")),
              QStringLiteral("Z:\\tmp\\Haltech Packages\\NSP Setup\\a b.msi"));
}

// One path is rewritten through four states: missing, padded, blank and not valid UTF-8. Only the
// padded one yields a tag, so a caller sees a damaged file just as it sees no file, and has no
// separate error to handle.
TEST(WineserverOwnerTag, ReadsTrimmedAndTreatsBlankOrBrokenFilesAsNone)
{
    TempDir dir;
    EXPECT_EQ(WineserverOwnership::readOwnerTag(dir.path()), std::nullopt);
    dir.writeFile(QStringLiteral(".wineserver-owner"), " app-42  \n\n");
    EXPECT_EQ(WineserverOwnership::readOwnerTag(dir.path()), QStringLiteral("app-42"));
    dir.writeFile(QStringLiteral(".wineserver-owner"), " \t\n");
    EXPECT_EQ(WineserverOwnership::readOwnerTag(dir.path()), std::nullopt);
    dir.writeFile(QStringLiteral(".wineserver-owner"), "app-\xff\xfe");
    EXPECT_EQ(WineserverOwnership::readOwnerTag(dir.path()), std::nullopt);
}

// Both levels of a/b are missing at the start and have to be created by the write. The closing
// line feed does no harm to later comparisons, since readOwnerTag trims it.
TEST(WineserverOwnerTag, WriteCreatesTheFolderAndEndsWithOneLineFeed)
{
    TempDir dir;
    const QString folder = dir.filePath(QStringLiteral("a/b"));
    WineserverOwnership::writeOwnerTag(QStringLiteral("app-7"), folder);
    EXPECT_EQ(TempDir::readFile(folder + QStringLiteral("/.wineserver-owner")), QByteArray("app-7\n"));
    // An unwritable place is dropped silently.
    WineserverOwnership::writeOwnerTag(QStringLiteral("app-7"), QStringLiteral("/proc/orvane-no-such"));
}

// A matching tag ends the check early: no Wine command runs, no line is logged, and a server
// already started by this process is left running.
TEST_F(ScriptedWine, OwnershipWithTheCurrentTagDoesNothing)
{
    const QString appSupport = fake.fields().appSupportDirectory;
    WineserverOwnership::writeOwnerTag(WineserverOwnership::currentOwnerTag(), appSupport);
    testsupport::runTask(WineserverOwnership::ensureOwnedByCurrentApp(EngineConfig(fake.fields()), runner, logStore, false));
    EXPECT_TRUE(fake.calls().isEmpty());
    EXPECT_TRUE(logText(QStringLiteral("app.log")).isEmpty());
}

// The true argument selects the path that leaves the server alone although the tag names another
// owner. wineserver -k ends the prefix's Wine processes together with the server, so this path
// takes over the tag without that command.
TEST_F(ScriptedWine, OwnershipWithAnOrphanNspOnlyRewritesTheTag)
{
    const QString appSupport = fake.fields().appSupportDirectory;
    WineserverOwnership::writeOwnerTag(QStringLiteral("app-1"), appSupport);
    testsupport::runTask(WineserverOwnership::ensureOwnedByCurrentApp(EngineConfig(fake.fields()), runner, logStore, true));
    EXPECT_TRUE(fake.calls().isEmpty());
    EXPECT_EQ(WineserverOwnership::readOwnerTag(appSupport), WineserverOwnership::currentOwnerTag());
}

// With no tag file the previous owner is logged as \"none\" and treated like a foreign one. The
// sole command is wineserver -k, and the tag is in place afterwards, so a second check in the same
// process would take the early exit.
TEST_F(ScriptedWine, OwnershipOfNobodyStopsTheServerThenWritesTheTag)
{
    const QString appSupport = fake.fields().appSupportDirectory;
    testsupport::runTask(WineserverOwnership::ensureOwnedByCurrentApp(EngineConfig(fake.fields()), runner, logStore, false));
    // A call key is the program and its first two arguments joined by hyphens, with a slash turned
    // into an underscore. So wineserver -k becomes \"wineserver--k\", and wine taskkill /F becomes
    // \"wine-taskkill-_F\".
    EXPECT_EQ(fake.callKeys(), QStringList{QStringLiteral("wineserver--k")});
    EXPECT_TRUE(logText(QStringLiteral("app.log"))
                    .contains(QStringLiteral("Resetting prefix wineserver ownership (previous=none, current=") +
                              WineserverOwnership::currentOwnerTag() +
                              QStringLiteral(") so that this run starts its own wineserver.")));
    EXPECT_EQ(WineserverOwnership::readOwnerTag(appSupport), WineserverOwnership::currentOwnerTag());
}

TEST_F(ScriptedWine, ServiceCommandsRunWithTheirLevelsInTheWineRoot)
{
    // Answers are set by key before the command runs. The query uses WINEDEBUG=-all, which keeps
    // Wine's debug messages out of the text that is parsed for the state, while the start command
    // keeps error messages on.
    fake.respond(QStringLiteral("wine-sc-query"), 0, QStringLiteral("STATE : 4 RUNNING\r\n"));
    EXPECT_EQ(testsupport::runTask(runner.queryUpdaterServiceState(QStringLiteral("nsp.log"))), UpdaterServiceState::running);
    fake.respond(QStringLiteral("wine-net-start"), 67, QStringLiteral("failed\r\n"));
    const auto started = testsupport::runTask(runner.startUpdaterService(QStringLiteral("nsp.log")));
    // Exit code 67 comes back as an ordinary result instead of an exception. An empty optional is
    // kept for a command that could not be launched, as the next test shows.
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->exitCode, 67);

    const QStringList calls = fake.calls();
    ASSERT_EQ(calls.size(), 2);
    // A recorded call is one line of fields separated by '|': the key, the arguments, WINEDEBUG,
    // WINEDLLOVERRIDES and last the Wine root. Other tests pick out a field by its position or by
    // the bars around it.
    EXPECT_EQ(calls[0], QStringLiteral("wine-sc-query|sc query NexusUpdaterAWS|WINEDEBUG=-all|"
                                       "WINEDLLOVERRIDES=mshtml=d;winemenubuilder.exe=d|") +
                            fake.fields().wineRoot);
    EXPECT_TRUE(calls[1].startsWith(QStringLiteral("wine-net-start|net start NexusUpdaterAWS|"
                                                   "WINEDEBUG=err+all,fixme-all|")));
}

// Removing the program makes the launch itself fail, which differs from a non-zero exit. The
// restart has no value to check; the test holds if it returns without throwing, since an escaping
// exception would fail it.
TEST_F(ScriptedWine, ServiceCommandsThatCannotRunGiveUnknownAndNothing)
{
    fake.removeProgram(QStringLiteral("wine"));
    EXPECT_EQ(testsupport::runTask(runner.queryUpdaterServiceState(QStringLiteral("nsp.log"))), UpdaterServiceState::unknown);
    EXPECT_EQ(testsupport::runTask(runner.startUpdaterService(QStringLiteral("nsp.log"))), std::nullopt);
    testsupport::runTask(runner.restartUpdaterService(QStringLiteral("nsp.log")));
}

// A non-zero exit from net stop leads to taskkill and then net start, while a clean stop goes
// straight to the start.
TEST_F(ScriptedWine, RestartKillsTheProcessOnlyWhenTheStopFails)
{
    fake.respond(QStringLiteral("wine-net-stop"), 2);
    testsupport::runTask(runner.restartUpdaterService(QStringLiteral("nsp.log")));
    EXPECT_EQ(fake.callKeys(), (QStringList{QStringLiteral("wine-net-stop"), QStringLiteral("wine-taskkill-_F"),
                                            QStringLiteral("wine-net-start")}));
    EXPECT_TRUE(fake.calls()[1].startsWith(
        QStringLiteral("wine-taskkill-_F|taskkill /F /IM NexusUpdater.exe|WINEDEBUG=-all|")));

    fake.respond(QStringLiteral("wine-net-stop"), 0);
    testsupport::runTask(runner.restartUpdaterService(QStringLiteral("nsp.log")));
    // Calls accumulate over the whole test. The first restart recorded three, so mid(3) leaves
    // just those of the second.
    EXPECT_EQ(fake.callKeys().mid(3), (QStringList{QStringLiteral("wine-net-stop"), QStringLiteral("wine-net-start")}));
}

// The scripted wait answers far later than the one second limit, so the runner gives up, logs the
// timeout and runs wineserver -k. The timeout is handled inside the call and does not reach the
// caller as an exception.
TEST_F(ScriptedWine, WaitThatTimesOutForcesAKillAndReturns)
{
    fake.respond(QStringLiteral("wineserver--w"), 0, {}, 10);
    testsupport::runTask(runner.waitForWineserver(1, QStringLiteral("setup.log")));
    EXPECT_EQ(fake.callKeys(), (QStringList{QStringLiteral("wineserver--w"), QStringLiteral("wineserver--k")}));
    EXPECT_TRUE(logText(QStringLiteral("setup.log"))
                    .contains(QStringLiteral("wineserver -w timed out after 1s; forcing wineserver -k")));
}

// Three outcomes are kept apart: a wait that runs and exits with 1 counts as finished, a kill that
// cannot be launched is swallowed, and a wait that cannot be launched throws. A caller of
// waitForWineserver therefore has to expect launchFailed.
TEST_F(ScriptedWine, WaitThatCannotStartThrowsButKillNeverDoes)
{
    fake.respond(QStringLiteral("wineserver--w"), 1);
    testsupport::runTask(runner.waitForWineserver(5, QStringLiteral("setup.log"))); // any exit code is done
    fake.removeProgram(QStringLiteral("wineserver"));
    testsupport::runTask(runner.killWineserver(QStringLiteral("setup.log")));
    const ProcessRunnerError error = expectFailure(runner.waitForWineserver(5, QStringLiteral("setup.log")));
    EXPECT_EQ(error.kind(), ProcessRunnerError::Kind::launchFailed);
}

// The state query turns a cancellation into unknown, whereas the wait lets CancelledError through.
// A caller that gets unknown has to look at its token to learn whether it was cancelled.
TEST_F(ScriptedWine, CancellationEndsTheQueryAsUnknownAndReachesTheWaitsCaller)
{
    fake.respond(QStringLiteral("wine-sc-query"), 0, {}, 10);
    fake.respond(QStringLiteral("wineserver--w"), 0, {}, 10);
    CancellationToken token;
    // The lambda holds a copy of the token, so copies have to share one cancelled state for this
    // to reach the query. The timer fires while runTask is processing events, when the slow
    // command is still running.
    QTimer::singleShot(300, [token]() mutable { token.cancel(); });
    EXPECT_EQ(testsupport::runTask(runner.queryUpdaterServiceState(QStringLiteral("nsp.log"), token)),
              UpdaterServiceState::unknown);

    CancellationToken second;
    QTimer::singleShot(300, [second]() mutable { second.cancel(); });
    // The limit of 180 seconds is far beyond the 300 ms cancel, so the wait cannot end by timing
    // out. The log check confirms that the cancellation did not take the timeout path.
    EXPECT_THROW(testsupport::runTask(runner.waitForWineserver(180, QStringLiteral("setup.log"), second)), CancelledError);
    EXPECT_FALSE(logText(QStringLiteral("setup.log")).contains(QStringLiteral("timed out")));
}

// Adapts tasks with different result types to the one Task<void> signature the table below stores.
// The task is taken by value so that it lives in this coroutine until it ends, and an exception
// such as CancelledError passes through the co_await.
template <typename T>
QCoro::Task<void> discardResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}

// Each row names a slow command and the calls expected up to and including it, so one further call
// fails the comparison. A cancelled command must not be mistaken for a failed one: cancelling net
// stop may not lead to taskkill, and cancelling the first registry query may not lead to the
// fallback key.
TEST(WineRunnerCancellation, ACancelDuringOneCommandOfASequenceStartsNoFurtherOne)
{
    using Operation = std::function<QCoro::Task<void>(const WineRunner &, CancellationToken)>;
    const QString log = QStringLiteral("setup.log");
    struct Case {
        const char *what;
        QStringList fastFailures; // keys that answer exit code 2 at once
        QString slowKey;          // the command the cancel lands in
        Operation operation;
        QStringList expectedCalls;
    };
    const Case cases[] = {
        {"restart, during the stop",
         {},
         QStringLiteral("wine-net-stop"),
         [log](const WineRunner &r, CancellationToken t) { return r.restartUpdaterService(log, t); },
         {QStringLiteral("wine-net-stop")}},
        {"restart, during the kill after a failed stop",
         {QStringLiteral("wine-net-stop")},
         QStringLiteral("wine-taskkill-_F"),
         [log](const WineRunner &r, CancellationToken t) { return r.restartUpdaterService(log, t); },
         {QStringLiteral("wine-net-stop"), QStringLiteral("wine-taskkill-_F")}},
        {".NET release, during the native key's query",
         {},
         QStringLiteral("wine-reg-query"),
         [log](const WineRunner &r, CancellationToken t) { return discardResult(r.queryDotNet48Release(log, t)); },
         {QStringLiteral("wine-reg-query")}},
        {"local sign-in, during the MSV1_0 delete",
         {},
         QStringLiteral("wine-reg-delete"),
         [log](const WineRunner &r, CancellationToken t) { return discardResult(r.configureLsaForLocalAuth(log, t)); },
         {QStringLiteral("wine-reg-add"), QStringLiteral("wine-reg-delete")}},
        {"registry import, during the server stop",
         {},
         QStringLiteral("wineserver--k"),
         [log](const WineRunner &r, CancellationToken t) { return discardResult(r.configureFontsAndDisplay(log, 96, t)); },
         {QStringLiteral("wine64-regedit-_S"), QStringLiteral("wineserver--k")}},
    };
    for (const Case &c : cases) {
        // Every row gets its own Wine root, so its call list starts empty and answers scripted for
        // one row cannot leak into the next.
        const FakeWineRoot fake;
        const EngineConfig config(fake.fields());
        const WineRunner runner(config, std::make_shared<LogStore>(config.logsDirectory()));
        for (const QString &key : c.fastFailures)
            fake.respond(key, 2);
        // The long delay keeps this command running while the poll below looks for its key.
        // Without it the command could finish first, and the cancel would land in a later step.
        fake.respond(c.slowKey, 0, {}, 10);
        CancellationToken token;
        // The cancel lands once the slow command has started, however long
        // the commands before it took on a loaded machine.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&fake, &c, token]() mutable {
            if (fake.callKeys().contains(c.slowKey))
                token.cancel();
        });
        poll.start(20);

        EXPECT_THROW(testsupport::runTask(c.operation(runner, token)), CancelledError) << c.what;
        poll.stop();
        EXPECT_EQ(fake.callKeys(), c.expectedCalls) << c.what;
    }

    // A token cancelled before the first command starts none at all.
    const FakeWineRoot fake;
    const WineRunner runner(EngineConfig(fake.fields()), nullptr);
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(testsupport::runTask(runner.restartUpdaterService(log, cancelled)), CancelledError);
    EXPECT_TRUE(fake.calls().isEmpty());
}

// The foreign tag sends the check down the path that stops the server, with a token that is
// cancelled from the start. The call must neither throw nor skip the write, or the next check
// would find the old owner again.
TEST_F(ScriptedWine, OwnershipTagIsWrittenEvenWhenThePauseIsCancelled)
{
    const QString appSupport = fake.fields().appSupportDirectory;
    WineserverOwnership::writeOwnerTag(QStringLiteral("app-1"), appSupport);
    CancellationToken token;
    token.cancel();
    testsupport::runTask(
        WineserverOwnership::ensureOwnedByCurrentApp(EngineConfig(fake.fields()), runner, logStore, false, token));
    EXPECT_EQ(WineserverOwnership::readOwnerTag(appSupport), WineserverOwnership::currentOwnerTag());
}

// The error is held back until wineserver -w has run, so the caller does not get control while the
// server may still be busy with the prefix. The prefix folder exists afterwards although wineboot
// failed.
TEST_F(ScriptedWine, FailingWinebootStillWaitsForTheServerBeforeFailing)
{
    fake.respond(QStringLiteral("wine-wineboot---init"), 1, QStringLiteral("a\n\nb\nwineboot failed\n"));
    const ProcessRunnerError error = expectFailure(runner.initializePrefix());
    EXPECT_EQ(error.kind(), ProcessRunnerError::Kind::nonZeroExit);
    EXPECT_EQ(error.command(), QStringLiteral("wineboot --init"));
    EXPECT_EQ(error.exitCode(), 1);
    // Blank lines are dropped from the tail: \"a\\n\\nb\\nwineboot failed\\n\" becomes three lines
    // with no line feed at the end.
    EXPECT_EQ(error.tail(), QStringLiteral("a\nb\nwineboot failed"));
    EXPECT_EQ(fake.callKeys(), (QStringList{QStringLiteral("wine-wineboot---init"), QStringLiteral("wineserver--w")}));
    // Setting up the prefix disables mscoree on top of the standard overrides. With mscoree and
    // mshtml both off, Wine does not offer to install Mono or Gecko during the first boot.
    EXPECT_TRUE(
        fake.calls()[0].contains(QStringLiteral("|WINEDLLOVERRIDES=mscoree=d;mshtml=d;winemenubuilder.exe=d|")));
    EXPECT_TRUE(QFileInfo(runner.prefixDirectory()).isDir());
}

// msiexec receives the full Z: path with its spaces and without quotes, while the error carries
// just the file name, which keeps the message short and free of the user's folders.
TEST_F(ScriptedWine, MsiPathWithSpacesIsOneArgumentAndFailuresNameThePackage)
{
    TempDir dir;
    const QString msi = dir.writeFile(QStringLiteral("Haltech Packages/NSP Setup 1.2.msi"), "msi");
    fake.respond(QStringLiteral("wine-msiexec-_i"), 67);
    const ProcessRunnerError error = expectFailure(runner.installMSI(msi));
    EXPECT_EQ(error.command(), QStringLiteral("msiexec /i NSP Setup 1.2.msi"));
    EXPECT_EQ(error.exitCode(), 67);
    // Field 1 of the recorded call holds the arguments, so the comparison is exact and would
    // notice an added, missing or reordered option.
    EXPECT_EQ(fake.calls()[0].section(QLatin1Char('|'), 1, 1),
              QStringLiteral("msiexec /i ") + WineRunner::windowsPath(msi) +
                  QStringLiteral(" /qn AI_DETECTED_INTERNET_CONNECTION=1"));
    EXPECT_TRUE(fake.calls()[0].contains(QStringLiteral("|WINEDEBUG=err+all,fixme-all|")));
}

TEST_F(ScriptedWine, DotNetInstallRunsTheScriptWithoutOverridesAndNamesWinetricksOnFailure)
{
    TempDir dir;
    EngineConfig::Fields fields = fake.fields();
    fields.winetricksScript = dir.writeExecutable(
        QStringLiteral("winetricks"), "#!/bin/sh\necho \"args=$* overrides=${WINEDLLOVERRIDES-<unset>}\"\nexit 3\n");
    qputenv("WINEDLLOVERRIDES", "inherited=n");
    const WineRunner withScript(EngineConfig(fields), logStore);
    QStringList lines;
    const ProcessRunnerError error =
        expectFailure(withScript.installDotNet48([&lines](const QString &line) { lines << line; }));
    qunsetenv("WINEDLLOVERRIDES");
    EXPECT_EQ(error.command(), QStringLiteral("winetricks -q --force dotnet48"));
    EXPECT_EQ(error.exitCode(), 3);
    EXPECT_EQ(lines, QStringList{QStringLiteral("args=-q --force dotnet48 overrides=<unset>")});
    // The fields still point at the fake's Wine root, so the wait for the server is recorded
    // there. It runs even though the script failed, as it does after a failing wineboot.
    EXPECT_EQ(fake.callKeys(), QStringList{QStringLiteral("wineserver--w")});
}

// When neither key gives a number the result is empty rather than an error, and both keys have
// been asked in a fixed order, native first.
TEST_F(ScriptedWine, DotNetReleaseFallsBackToTheWow6432NodeKey)
{
    fake.respond(QStringLiteral("wine-reg-query"), 1, QStringLiteral("ERROR: not found\r\n"));
    EXPECT_EQ(testsupport::runTask(runner.queryDotNet48Release(QStringLiteral("setup.log"))), std::nullopt);
    ASSERT_EQ(fake.calls().size(), 2);
    EXPECT_TRUE(fake.calls()[0].contains(QStringLiteral(
        "|reg query HKLM\\Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full /v Release /reg:64|")));
    EXPECT_TRUE(fake.calls()[1].contains(QStringLiteral(
        "|reg query HKLM\\Software\\Wow6432Node\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full /v Release /reg:64|")));

    fake.respond(QStringLiteral("wine-reg-query"), 0, QStringLiteral("    Release    REG_DWORD    0x80ea8\r\n"));
    EXPECT_EQ(testsupport::runTask(runner.queryDotNet48Release(QStringLiteral("setup.log"))), 528040);
    // The total rises from two to three because the native key now answers, and the Wow6432Node
    // key is not asked again.
    EXPECT_EQ(fake.calls().size(), 3);
}

// The import file exists just for the length of the regedit call, so its path, modes and bytes
// come from what the fake recorded while it ran. The command in the error shows a fixed name, not
// the temporary path.
TEST_F(ScriptedWine, RegistryImportFileIsPrivateUtf16AndGoneAfterAFailure)
{
    fake.respond(QStringLiteral("wine64-regedit-_S"), 3, QStringLiteral("rejected\n"));
    const ProcessRunnerError error = expectFailure(runner.configureWineDialogSuppression(QStringLiteral("setup.log")));
    EXPECT_EQ(error.command(), QStringLiteral("wine regedit /S dialog-suppression.reg"));
    EXPECT_EQ(error.exitCode(), 3);
    EXPECT_EQ(error.tail(), QStringLiteral("rejected"));
    // The server was not stopped, and the file and its folder are gone.
    EXPECT_EQ(fake.callKeys(), QStringList{QStringLiteral("wine64-regedit-_S")});
    const QString path = fake.lastRegFilePath();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("orvane-dialogs-")));
    EXPECT_TRUE(path.endsWith(QStringLiteral(".reg")));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).path()));
    // The first mode belongs to the file and the second to its folder, so other users can neither
    // read the payload nor list the folder that holds it.
    EXPECT_EQ(fake.lastRegFileModes(), QStringLiteral("600 700"));
    const QByteArray bytes = fake.lastRegFile();
    // These two bytes are the UTF-16 little-endian byte order mark. The check is fatal because the
    // next line skips two bytes and halves the rest to get the number of UTF-16 units.
    ASSERT_TRUE(bytes.startsWith("\xff\xfe"));
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t *>(bytes.constData() + 2), (bytes.size() - 2) / 2),
              WineRunner::dialogSuppressionPayload());
}

TEST_F(ScriptedWine, ARegistryImportFileTheDiskCannotTakeIsNeverHandedToRegedit)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    testsupport::SmallDisk disk;
    const QByteArray previous = qgetenv("TMPDIR");
    // Qt takes its temporary folder from TMPDIR, which steers the import file onto the small disk.
    // The old value is put back after the try block, so it is restored whether or not the import
    // throws.
    qputenv("TMPDIR", QFile::encodeName(disk.path()));
    disk.fill();
    // expectFailure does not fit here, because writing the file fails with FileSystemError before
    // any process is involved. The error code must still be the system's own ENOSPC.
    try {
        testsupport::runTask(runner.configureWineDialogSuppression(QStringLiteral("setup.log")));
        ADD_FAILURE() << "the import went on without its file";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.code(), ENOSPC);
    }
    qputenv("TMPDIR", previous);
    EXPECT_EQ(fake.calls(), QStringList{}) << "regedit never ran";
    EXPECT_EQ(disk.entries(), QStringList{}) << "neither the file nor its folder is left";
}

// The state comes from user.reg on disk, not from a registry query. Wine's server holds the
// registry in memory and saves it when it exits, hence the order: import, stop the server, wait
// for it, then read. The exit code 1 of the wait does not stop the read.
TEST_F(ScriptedWine, RegistryImportStopsTheServerAndReadsTheFilesBack)
{
    const QString prefix = runner.prefixDirectory();
    QDir().mkpath(prefix);
    QFile user(prefix + QStringLiteral("/user.reg"));
    ASSERT_TRUE(user.open(QIODevice::WriteOnly));
    // The fake regedit does not change the prefix, so the test supplies the saved registry itself.
    // Key names carry doubled backslashes, as Wine writes them, and 0xc0 is 12 * 16 = 192, the
    // value expected for both settings.
    user.write("WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
               "[Control Panel\\\\Desktop] 1797857336\n\"LogPixels\"=dword:000000c0\n\n"
               "[Software\\\\Orvane] 1797857336\n\"SetupLogPixels\"=dword:000000c0\n");
    user.close();
    fake.respond(QStringLiteral("wineserver--w"), 1);

    const auto state = testsupport::runTask(runner.configureFontsAndDisplay(QStringLiteral("setup.log"), 192));
    EXPECT_EQ(state.logPixels, 192);
    EXPECT_EQ(state.setupLogPixels, 192);
    EXPECT_EQ(fake.callKeys(), (QStringList{QStringLiteral("wine64-regedit-_S"), QStringLiteral("wineserver--k"),
                                            QStringLiteral("wineserver--w")}));
    EXPECT_TRUE(QFileInfo(fake.lastRegFilePath()).fileName().startsWith(QStringLiteral("orvane-fonts-")));
}

// The value is written twice, once where Windows programs look for it and once under the Orvane
// key as a record of what was set. Both are eight lowercase hex digits padded with zeros: 480 is
// 256 + 224, so it becomes 000001e0.
TEST(WineRunnerPayloads, DisplayPayloadWritesAndRecordsTheGivenLogPixelsAndNoMacDriverSetting)
{
    const struct {
        qint64 logPixels;
        const char *dword;
    } cases[] = {{96, "dword:00000060"}, {120, "dword:00000078"}, {192, "dword:000000c0"}, {480, "dword:000001e0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logPixels);
        const QString payload = WineRunner::fontsAndDisplayPayload(c.logPixels);
        const QString dword = QString::fromLatin1(c.dword);
        EXPECT_TRUE(payload.contains(QStringLiteral("[HKEY_CURRENT_USER\\Control Panel\\Desktop]\n\"LogPixels\"=")
                                     + dword + QLatin1Char('\n')));
        // endsWith also fixes that the recorded value is the last entry and that no line feed
        // follows it.
        EXPECT_TRUE(payload.endsWith(QStringLiteral("[HKEY_CURRENT_USER\\Software\\Orvane]\n\"SetupLogPixels\"=")
                                     + dword));
        EXPECT_FALSE(payload.contains(QStringLiteral("Mac Driver")));
        EXPECT_FALSE(payload.contains(QStringLiteral("RetinaMode")));
    }
}

// Deleting MSV1_0 fails when the key is not there, which is already the wanted state, so the
// sequence goes on to the query and reports what that finds. Adding cvnlocalauth is required, so
// its failure throws, with a shortened key name in the command.
TEST_F(ScriptedWine, LsaDeleteFailureIsIgnoredAndAddFailureNamesTheKey)
{
    fake.respond(QStringLiteral("wine-reg-delete"), 1);
    fake.respond(QStringLiteral("wine-reg-query"), 0,
                 QStringLiteral("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth\r\n"));
    EXPECT_EQ(testsupport::runTask(runner.configureLsaForLocalAuth(QStringLiteral("setup.log"))), (LsaPackageState{true, false}));
    EXPECT_EQ(fake.callKeys(), (QStringList{QStringLiteral("wine-reg-add"), QStringLiteral("wine-reg-delete"),
                                            QStringLiteral("wine-reg-query")}));

    fake.respond(QStringLiteral("wine-reg-add"), 1);
    const ProcessRunnerError error = expectFailure(runner.configureLsaForLocalAuth(QStringLiteral("setup.log")));
    EXPECT_EQ(error.command(), QStringLiteral("wine reg add Lsa\\cvnlocalauth /f"));
}

TEST_F(ScriptedWine, DotNetEnvironmentStopsAtTheFirstFailingWrite)
{
    // A Wine of its own that fails the second call it gets.
    const QString counter = fake.root() + QStringLiteral("/count");
    EngineConfig::Fields fields = fake.fields();
    TempDir dir;
    fields.wineRoot = dir.makeDir(QStringLiteral("wine"));
    // The script appends its arguments as one line per call and then counts the lines. On the
    // second call the count is 2 and it exits with 1; on other calls the test is false and it
    // falls through to exit 0.
    dir.writeExecutable(QStringLiteral("wine/bin/wine"), ("#!/bin/sh\necho \"$*\" >> '" + counter +
                                                          "'\n"
                                                          "[ $(wc -l < '" +
                                                          counter + "') -eq 2 ] && exit 1\nexit 0\n")
                                                             .toUtf8());
    const WineRunner counting(EngineConfig(fields), logStore);
    const ProcessRunnerError error = expectFailure(counting.configureDotNetGcEnv(QStringLiteral("setup.log")));
    EXPECT_EQ(error.command(), QStringLiteral("wine reg add Session Manager\\Environment /v COMPlus_gcConcurrent"));
    const QStringList written =
        QString::fromUtf8(TempDir::readFile(counter)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Two lines prove that nothing was attempted after the failing write: DOTNET_gcConcurrent went
    // through, COMPlus_gcConcurrent failed. The value set by the first write stays, as no undo
    // command follows.
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(written[0],
              QStringLiteral("reg add HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment "
                             "/v DOTNET_gcConcurrent /t REG_SZ /d 0 /f"));
}

// A missing source must raise FileSystemError and leave the destination as the first replacement
// made it, so the prefix is not left without its library.
TEST(WorkspaceFileReplace, ReplacesInPlaceAndKeepsTheOldFileWhenTheCopyFails)
{
    TempDir dir;
    const QString destination = dir.writeFile(QStringLiteral("prefix/FTD2XX.dll"), "old");
    const QString source = dir.writeFile(QStringLiteral("engine/FTD2XX.dll"), "new");
    replaceFileAtomically(source, destination);
    EXPECT_EQ(TempDir::readFile(destination), QByteArray("new"));

    EXPECT_THROW(replaceFileAtomically(dir.filePath(QStringLiteral("engine/missing.dll")), destination),
                 FileSystemError);
    EXPECT_EQ(TempDir::readFile(destination), QByteArray("new"));
    // Hidden files are included in the listing so that a leftover temporary file would show up,
    // even one whose name starts with a dot.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("prefix"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("FTD2XX.dll")});
}

} // namespace
