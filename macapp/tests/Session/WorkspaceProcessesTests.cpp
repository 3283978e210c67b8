// Which processes belong to the workspace, read from a planted folder laid
// out like /proc: each process an <id> folder with its exe link, command
// line, environment and status, so every way a WINEPREFIX can be written,
// missing or unreadable is one row.
#include "Session/OrphanNSPDetector.h"
#include "Session/WorkspaceProcesses.h"

#include "support/RunTask.h"
#include "support/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>

using namespace WorkspaceProcesses;

namespace {

const QString kNSPCommand = QStringLiteral("C:\\Program Files (x86)\\Haltech\\Haltech NSP\\NSP.exe");

// A Wine root with a loader and a wineserver, the workspace's prefix, and a
// table of planted processes.
class PlantedTable : public testing::Test {
protected:
    void SetUp() override
    {
        root = temp.filePath(QStringLiteral("wine"));
        loader = temp.writeExecutable(QStringLiteral("wine/lib/wine/wine"));
        server = temp.writeExecutable(QStringLiteral("wine/lib/wine/wineserver64"));
        otherProgram = temp.writeExecutable(QStringLiteral("usr/bin/sleep"));
        prefix = temp.makeDir(QStringLiteral("Orvane/prefix"));
        procRoot = temp.makeDir(QStringLiteral("proc"));
    }

    struct Process {
        QString executable;
        // Written as it stands; none: no environ file at all, as for a
        // process the user may not look into.
        std::optional<QByteArray> environment;
        uid_t uid = ::getuid();
        QString command = kNSPCommand;
    };

    void plant(qint32 pid, const Process &process) const
    {
        const QString folder = QStringLiteral("proc/%1/").arg(pid);
        temp.makeDir(folder);
        ASSERT_TRUE(QFile::link(process.executable, temp.filePath(folder + QStringLiteral("exe"))));
        temp.writeFile(folder + QStringLiteral("cmdline"), QByteArray("wine", 5) + process.command.toUtf8() + '\0');
        if (process.environment)
            temp.writeFile(folder + QStringLiteral("environ"), *process.environment);
        temp.writeFile(folder + QStringLiteral("status"),
                       QByteArrayLiteral("Name:\twine\nUid:\t") + QByteArray::number(process.uid) + "\t0\t0\t0\n");
    }
    // An environment with WINEPREFIX set to `value` among other variables.
    static QByteArray environmentWith(const QString &value)
    {
        QByteArray environment = "HOME=/root|WINEPREFIX=" + value.toUtf8() + "|WINEDEBUG=-all|";
        return environment.replace('|', '\0');
    }

    ProcessTable table() const { return ProcessTable(procRoot); }

    TempDir temp;
    QString root;
    QString loader;
    QString server;
    QString otherProgram;
    QString prefix;
    QString procRoot;
};

struct EnvironmentCase {
    const char *name;
    // Entries end in "|"; "%p" stands for the workspace's prefix and "%t"
    // for the test's folder.
    std::optional<QByteArray> environment;
    bool inWorkspace;
};

class EnvironmentRule : public PlantedTable, public testing::WithParamInterface<EnvironmentCase> {};

TEST_P(EnvironmentRule, OnlyTheWorkspacesOwnPrefixCounts)
{
    temp.makeDir(QStringLiteral("home/.wine"));
    ASSERT_TRUE(QFile::link(prefix, temp.filePath(QStringLiteral("linked-prefix"))));
    std::optional<QByteArray> environment = GetParam().environment;
    if (environment) {
        environment->replace('|', '\0');
        environment->replace("%p", prefix.toUtf8());
        environment->replace("%t", temp.path().toUtf8());
    }
    plant(100, Process{loader, environment});
    EXPECT_EQ(runsInWorkspace(table(), 100, prefix), GetParam().inWorkspace);
    EXPECT_EQ(isWorkspaceProcess(table(), 100, root, prefix), GetParam().inWorkspace);
    EXPECT_EQ(OrphanNSPDetector::isRuntimeNSPProcess(100, root, prefix, table()), GetParam().inWorkspace);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, EnvironmentRule,
    testing::Values(
        EnvironmentCase{"exact", QByteArray("A=1|WINEPREFIX=%p|"), true},
        EnvironmentCase{"trailing_slash", QByteArray("WINEPREFIX=%p/|"), true},
        EnvironmentCase{"through_a_link", QByteArray("WINEPREFIX=%t/linked-prefix|"), true},
        EnvironmentCase{"dotted_path", QByteArray("WINEPREFIX=%t/Orvane/../Orvane/prefix|"), true},
        EnvironmentCase{"last_without_terminator", QByteArray("A=1|WINEPREFIX=%p"), true},
        EnvironmentCase{"users_own_prefix", QByteArray("WINEPREFIX=%t/home/.wine|"), false},
        EnvironmentCase{"no_wineprefix", QByteArray("HOME=%t/home|WINEDEBUG=-all|"), false},
        EnvironmentCase{"empty_value", QByteArray("WINEPREFIX=|"), false},
        EnvironmentCase{"relative", QByteArray("WINEPREFIX=Orvane/prefix|"), false},
        EnvironmentCase{"missing_folder", QByteArray("WINEPREFIX=%t/gone/prefix|"), false},
        EnvironmentCase{"longer_name", QByteArray("WINEPREFIX_SAVED=%p|"), false},
        EnvironmentCase{"first_entry_decides_against", QByteArray("WINEPREFIX=%t/home/.wine|WINEPREFIX=%p|"),
                        false},
        EnvironmentCase{"first_entry_decides_for", QByteArray("WINEPREFIX=%p|WINEPREFIX=%t/home/.wine|"), true},
        EnvironmentCase{"empty_environment", QByteArray(), false},
        EnvironmentCase{"unreadable", std::nullopt, false}),
    [](const testing::TestParamInfo<EnvironmentCase> &info) { return std::string(info.param.name); });

TEST_F(PlantedTable, AProcessOfTheWorkspaceIsThisUsersAndRunsAProgramOfTheRoot)
{
    const QByteArray ours = environmentWith(prefix);
    plant(201, Process{loader, ours});
    plant(202, Process{server, ours});
    plant(203, Process{otherProgram, ours});                  // a shell that only carries the variable
    plant(204, Process{loader, ours, ::getuid() + 1});        // another user's
    plant(205, Process{temp.writeExecutable(QStringLiteral("other-wine/lib/wine/wine")), ours}); // another root
    plant(206, Process{loader, environmentWith(temp.makeDir(QStringLiteral("other/prefix")))});
    plant(static_cast<qint32>(::getpid()), Process{loader, ours}); // never this process itself
    temp.makeDir(QStringLiteral("proc/self"));
    temp.writeFile(QStringLiteral("proc/uptime"), "1.0 1.0\n");

    std::vector<qint32> found = workspaceProcessIDs(table(), root, prefix);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<qint32>{201, 202}));
    EXPECT_EQ(workspaceWineserverPID(table(), root, prefix), 202);
    EXPECT_FALSE(isOwnProcess(table(), 204));
    EXPECT_FALSE(isOwnProcess(table(), 999)) << "a process that is not listed";
    // The server and a program that is not NSP are the workspace's, but no NSP.
    EXPECT_FALSE(OrphanNSPDetector::isRuntimeNSPProcess(202, root, prefix, table()));
}

TEST_F(PlantedTable, NoWineserverOfTheWorkspaceMeansNone)
{
    plant(301, Process{server, environmentWith(temp.makeDir(QStringLiteral("home/.wine")))});
    plant(302, Process{loader, environmentWith(prefix)});
    EXPECT_EQ(workspaceWineserverPID(table(), root, prefix), std::nullopt);
}

// The orphan search takes the process list's NSP lines and keeps only those
// the table shows in the workspace.
TEST_F(PlantedTable, TheOrphanSearchKeepsOnlyTheWorkspacesNSP)
{
    plant(401, Process{loader, environmentWith(prefix)});
    plant(402, Process{loader, environmentWith(temp.makeDir(QStringLiteral("home/.wine")))});
    plant(403, Process{loader, std::nullopt});
    plant(404, Process{loader, QByteArray("HOME=/root", 11)});
    const QString ps = temp.writeExecutable(QStringLiteral("ps"), "#!/bin/sh\n"
                                                                 "echo '401 wine C:\\\\NSP\\\\NSP.exe'\n"
                                                                 "echo '402 wine C:\\\\NSP\\\\NSP.exe'\n"
                                                                 "echo '403 wine C:\\\\NSP\\\\NSP.exe'\n"
                                                                 "echo '404 wine C:\\\\NSP\\\\NSP.exe'\n");
    EXPECT_EQ(testsupport::runTask(OrphanNSPDetector::findRunningOrphanNSPPIDs(root, prefix, {}, ps, procRoot)),
              std::vector<qint32>{401});
}

} // namespace
