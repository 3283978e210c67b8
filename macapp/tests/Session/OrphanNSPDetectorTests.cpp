/*
 * Checks that a stray NSP is recognised by three things together: an executable under the given
 * Wine root, NSP.exe on its command line and a matching WINEPREFIX. The first part feeds
 * process-list text straight to the parser, with no process involved. The second part starts real
 * child processes from a temporary Wine root and runs the lookup, the check of a single process
 * and the signalling against them. Those tests start their processes before they look, and the
 * tear-down kills whatever still runs.
 */
#include "Session/OrphanNSPDetector.h"

#include "support/RunTask.h"
#include "support/TempDir.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

using namespace OrphanNSPDetector;

namespace {

struct ParseCase {
    const char *name;
    QString output;
    QSet<qint32> exclude;
    std::vector<qint32> expected;
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

// The vectors are compared whole, so order and repeats count as much as membership.
TEST_P(ParseTable, KeepsOnlyLinesThatRunNSP)
{
    EXPECT_EQ(parseOrphanNSPPIDs(GetParam().output, GetParam().exclude), GetParam().expected);
}

// Puts NSP.exe more than 5000 characters into the line, so a parser that cut long commands short
// would miss it.
const QString kLongArgument = QString(5000, QLatin1Char('x'));

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTable,
    testing::Values(
        ParseCase{"leading_blanks", QStringLiteral("   123 wine C:\\Program Files\\Haltech\\NSP.exe\n"), {}, {123}},
        ParseCase{"tab_and_case", QStringLiteral("77\t\t/usr/lib/wine/wine64 c:\\x\\nsp.EXE\r\n"), {}, {77}},
        ParseCase{"taskkill", QStringLiteral("5 wine taskkill /im NSP.exe\n"), {}, {}},
        ParseCase{"grep", QStringLiteral("6 grep -i nsp.exe\n"), {}, {}},
        ParseCase{"bad_ids",
                  QStringLiteral("0 wine NSP.exe\n-4 wine NSP.exe\nab wine NSP.exe\n99999999999 wine NSP.exe\n"),
                  {},
                  {}},
        ParseCase{"plus_sign", QStringLiteral("+12 wine NSP.exe"), {}, {12}},
        ParseCase{"id_only", QStringLiteral("42\n   43   \n"), {}, {}},
        ParseCase{"other_commands", QStringLiteral("8 /usr/bin/bash\n9 wine notepad.exe\n"), {}, {}},
        ParseCase{"excluded", QStringLiteral("10 wine NSP.exe\n11 wine NSP.exe\n"), {10}, {11}},
        ParseCase{"order_and_duplicates",
                  QStringLiteral("3 wine NSP.exe\u20282 wine NSP.exe\u00853 wine NSP.exe\f\v"),
                  {},
                  {3, 2, 3}},
        ParseCase{"long_command", QStringLiteral("31 wine ") + kLongArgument + QStringLiteral(" NSP.exe\n"), {}, {31}}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

const QString kNSP = QStringLiteral("C:\\Program Files (x86)\\Haltech\\Haltech NSP\\NSP.exe");

// A fake Wine root whose loader is a copy of the system shell, so a process
// runs with the loader as its executable and NSP.exe on its command line, in
// the workspace's prefix or in another one.
class OrphanProcesses : public testing::Test {
protected:
    void SetUp() override
    {
        loader = temp.filePath(QStringLiteral("wine/lib/wine/wine64"));
        temp.makeDir(QStringLiteral("wine/lib/wine"));
        // A symbolic link would not do here: the running executable would then be /bin/sh, outside
        // the root.
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sh"), loader));
        ASSERT_TRUE(QFile::setPermissions(loader, QFile::permissions(loader) | QFileDevice::ExeOwner));
        // Gives the tests a second root that exists but has no loader in it.
        temp.makeDir(QStringLiteral("other/lib/wine"));
        prefix = temp.makeDir(QStringLiteral("workspace/prefix"));
        otherPrefix = temp.makeDir(QStringLiteral("home/.wine"));
    }

    // Starts `program` with `winePrefix` as its WINEPREFIX (none: unset).
    qint32 start(const QString &program, std::optional<QString> winePrefix, const QString &windowsProgram = kNSP)
    {
        // Held by pointer because a QProcess can be neither copied nor moved when the vector
        // grows.
        auto &process = processes.emplace_back(std::make_unique<QProcess>());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The test run may have a WINEPREFIX of its own; without this, the unset case would
        // inherit it.
        environment.remove(QStringLiteral("WINEPREFIX"));
        if (winePrefix)
            environment.insert(QStringLiteral("WINEPREFIX"), *winePrefix);
        process->setProcessEnvironment(environment);
        // The shell takes the argument after the script as $0, so the Windows path shows on the
        // command line without being run. The trailing "true" keeps a shell from replacing itself
        // with sleep as its last command, which would change the executable.
        process->start(program, {QStringLiteral("-c"), QStringLiteral("sleep 30; true"), windowsProgram});
        EXPECT_TRUE(process->waitForStarted());
        return static_cast<qint32>(process->processId());
    }
    qint32 start(const QString &program) { return start(program, prefix); }

    // Looks from the workspace's prefix with nothing excluded; tests that need another prefix or
    // an exclusion call the lookup directly.
    std::vector<qint32> orphans(const QString &root)
    {
        return testsupport::runTask(findRunningOrphanNSPPIDs(root, prefix, {}));
    }

    void TearDown() override
    {
        // Waiting after the kill reaps each child before its QProcess is destroyed.
        for (auto &process : processes) {
            process->kill();
            process->waitForFinished();
        }
    }

    // Declared first and so destroyed last, after the processes whose executable lies inside it.
    TempDir temp;
    QString loader;
    QString prefix;
    QString otherPrefix;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(OrphanProcesses, ProcessUnderTheRootIsFoundUntilItExits)
{
    const qint32 pid = start(loader);
    const QString root = temp.filePath(QStringLiteral("wine"));
    EXPECT_EQ(orphans(root), std::vector<qint32>{pid});
    EXPECT_TRUE(isRuntimeNSPProcess(pid, root, prefix));
    // The same running process disappears from the result once its id is excluded.
    EXPECT_TRUE(testsupport::runTask(findRunningOrphanNSPPIDs(root, prefix, {pid})).empty());

    processes.front()->kill();
    // Reaps the child, so that the id no longer names a process when the checks below use it.
    processes.front()->waitForFinished();
    EXPECT_TRUE(orphans(root).empty());
    EXPECT_FALSE(isRuntimeNSPProcess(pid, root, prefix));
    EXPECT_FALSE(signalRuntimeNSPProcess(pid, root, prefix, SIGTERM));
}

TEST_F(OrphanProcesses, RootReachedThroughALinkCountsAndOtherRootsDoNot)
{
    const qint32 pid = start(loader);
    const QString linked = temp.filePath(QStringLiteral("linked-wine"));
    ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("wine")), linked));
    // The process was started by its real path, so a match here needs the link in the root to be
    // resolved.
    EXPECT_EQ(orphans(linked), std::vector<qint32>{pid});
    EXPECT_TRUE(orphans(temp.filePath(QStringLiteral("other"))).empty());
    EXPECT_FALSE(signalRuntimeNSPProcess(pid, temp.filePath(QStringLiteral("other")), prefix, SIGTERM));
}

// The user's own NSP in ~/.wine, one with no WINEPREFIX at all (Wine's
// default) and another Orvane's run under the same Wine root; none is this
// workspace's, and none may be signalled. The workspace reached through a
// link is still the workspace.
TEST_F(OrphanProcesses, OnlyAnNSPOfTheWorkspacesOwnPrefixIsAnOrphan)
{
    const QString linkedPrefix = temp.filePath(QStringLiteral("linked-prefix"));
    ASSERT_TRUE(QFile::link(prefix, linkedPrefix));
    const qint32 users = start(loader, otherPrefix);
    const qint32 unset = start(loader, std::nullopt);
    const qint32 anotherOrvane = start(loader, temp.makeDir(QStringLiteral("other-orvane/prefix")));
    // Its WINEPREFIX is the link while the lookup is given the real directory, so comparing the
    // two as plain text would miss it.
    const qint32 ours = start(loader, linkedPrefix);
    const QString root = temp.filePath(QStringLiteral("wine"));

    EXPECT_EQ(orphans(root), std::vector<qint32>{ours});
    for (const qint32 pid : {users, unset, anotherOrvane}) {
        EXPECT_FALSE(isRuntimeNSPProcess(pid, root, prefix)) << pid;
        EXPECT_FALSE(signalRuntimeNSPProcess(pid, root, prefix, SIGTERM)) << pid;
    }
    // A signal takes a moment to show, so each process gets 100 ms in which to end; false means it
    // is still running.
    for (auto &process : processes)
        EXPECT_FALSE(process->waitForFinished(100)) << "a process was signalled";
    // Seen from the user's own prefix, only the user's NSP is one.
    EXPECT_EQ(testsupport::runTask(findRunningOrphanNSPPIDs(root, otherPrefix, {})), std::vector<qint32>{users});
}

TEST_F(OrphanProcesses, LoaderNamedOtherwiseIsNotWine)
{
    const QString stray = temp.filePath(QStringLiteral("wine/lib/wine/notwine"));
    // Same directory, prefix and command line as a real match, so the file name alone decides.
    ASSERT_TRUE(QFile::copy(loader, stray));
    start(stray);
    EXPECT_TRUE(orphans(temp.filePath(QStringLiteral("wine"))).empty());
}

TEST_F(OrphanProcesses, OtherProgramUnderTheRootIsNeverSignalled)
{
    const qint32 pid = start(loader, prefix, QStringLiteral("C:\\windows\\notepad.exe"));
    const QString root = temp.filePath(QStringLiteral("wine"));
    EXPECT_FALSE(isRuntimeNSPProcess(pid, root, prefix));
    EXPECT_FALSE(signalRuntimeNSPProcess(pid, root, prefix, SIGTERM));
    // The refusal is checked by its effect too: the process must outlive a 200 ms wait.
    EXPECT_FALSE(processes.front()->waitForFinished(200));
}

TEST_F(OrphanProcesses, SignalReachesAProcessThatIsStillNSP)
{
    const qint32 pid = start(loader);
    EXPECT_TRUE(signalRuntimeNSPProcess(pid, temp.filePath(QStringLiteral("wine")), prefix, SIGTERM));
    // Well below the 30 s the script sleeps, so an end within this time comes from the signal.
    ASSERT_TRUE(processes.front()->waitForFinished(5000));
    // QProcess reports a process ended by a signal as a crash.
    EXPECT_EQ(processes.front()->exitStatus(), QProcess::CrashExit);
}

TEST_F(OrphanProcesses, SlowOrFailingListingGivesNothing)
{
    const QString slow = temp.writeExecutable(QStringLiteral("slow-ps"), "#!/bin/sh\nsleep 10\n");
    // Prints a line the parser would accept and then exits with 1, so the output looks usable
    // although the listing failed.
    const QString failing =
        temp.writeExecutable(QStringLiteral("failing-ps"), "#!/bin/sh\necho '1 wine NSP.exe'\nexit 1\n");
    // A genuine match is running throughout, so an empty result comes from the listing and not
    // from a lack of processes.
    start(loader);
    const QString root = temp.filePath(QStringLiteral("wine"));
    for (const QString &program : {slow, failing, temp.filePath(QStringLiteral("missing-ps"))})
        EXPECT_TRUE(testsupport::runTask(findRunningOrphanNSPPIDs(root, prefix, {}, program)).empty())
            << program.toStdString();
}

} // namespace
