// WineRunner against Debian's real Wine, in one copy of the template
// workspace shared by the tests of this binary (none of them undoes what
// another one needs).
#include "support/RunTask.h"
#include "support/StandInMSI.h"
#include "support/WineSuite.h"

#include "Foundation/LogStore.h"
#include "Foundation/WineRunner.h"
#include "Foundation/WineserverOwnership.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Runs the runner's registry imports, service control, installers and server shutdown against a
// real Wine prefix. Tests drive the coroutine tasks to their end with runTask and then look at the
// outcome from another side: the hive files, the log, the installed file or a lingering process.
// Registry values, services and installed files stay in the shared workspace from test to test, so
// a new test must not rely on a value that another one has changed. Several tests stop the
// wineserver before they read the offline snapshot, because the snapshot sees the hive files and
// not the server's memory.
class WineRunnerOnWine : public testsupport::WineSuite {
protected:
    // Returned by value, so each call gives a WineRunner of its own; what carries over between
    // calls is the workspace's prefix and logs.
    static WineRunner runner() { return workspace->runner(); }

    static QString logText(const QString &file)
    {
        QFile log(QDir(workspace->logsDirectory()).filePath(file));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    // A Wine process that lives until the wineserver is stopped: cmd.exe
    // waiting on an open standard input.
    static std::unique_ptr<QProcess> startLingeringWineProcess()
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment;
        const auto base = runner().baseEnvironment(WineOverridesMode::standard, WineRunner::kDebugQuiet);
        for (auto it = base.cbegin(); it != base.cend(); ++it)
            environment.insert(it.key(), it.value());
        process->setProcessEnvironment(environment);
        // QProcess gives the child a pipe as standard input, and nothing here closes the writing
        // end, so cmd never sees an end of file and keeps waiting.
        process->start(runner().wineProgram(), {QStringLiteral("cmd")});
        process->waitForStarted(10000);
        // Long enough for cmd.exe to be up inside the server.
        QProcess probe;
        probe.setProcessEnvironment(environment);
        // The probe has the same environment, so it joins the same server; once its short cmd has
        // come and gone, the server is up and has had time to take in the first one.
        probe.start(runner().wineProgram(), {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("exit")});
        probe.waitForFinished(30000);
        return process;
    }

    // Finished by now or within a few seconds; the event loop may already
    // have seen it end while a task ran.
    static bool ends(QProcess &process)
    {
        // The state is asked first because waitForFinished returns false for a process that is
        // already over, which would read here as one that never ended.
        return process.state() == QProcess::NotRunning || process.waitForFinished(10000);
    }

    // What the registry imports may leave in the temporary folder: their
    // private folders, named by the import's prefix.
    static QStringList leftoverRegFiles()
    {
        const QStringList prefixes = {QStringLiteral("orvane-dialogs-*"), QStringLiteral("orvane-fonts-*"),
                                      QStringLiteral("orvane-filedialog-*")};
        return QDir(QDir::tempPath()).entryList(prefixes, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
};

TEST_F(WineRunnerOnWine, RegistryImportsLandInTheIntendedViewsAndReadBackOffline)
{
    // The temporary folder is shared with the rest of the system, so the check at the end compares
    // with this list instead of expecting an empty one.
    const QStringList before = leftoverRegFiles();

    const auto dialogs = testsupport::runTask(runner().configureWineDialogSuppression(QStringLiteral("setup.log")));
    EXPECT_TRUE(dialogs.isConfigured());
    EXPECT_EQ(dialogs.showCrashDialog, 0);
    EXPECT_EQ(dialogs.aeDebugAuto, QStringLiteral("1"));

    // 144 dpi is 150 percent of the usual 96, so a prefix left at the default could not pass by
    // chance.
    const auto fonts = testsupport::runTask(runner().configureFontsAndDisplay(QStringLiteral("setup.log"), 144));
    EXPECT_TRUE(fonts.isReady());
    EXPECT_EQ(fonts.logPixels, 144);
    EXPECT_EQ(fonts.setupLogPixels, 144);
    EXPECT_EQ(fonts.fontSmoothingType, 1);

    const auto dialogClasses = testsupport::runTask(runner().configureNativeFileDialog(QStringLiteral("setup.log")));
    EXPECT_TRUE(dialogClasses.isReady());

    // The 64-bit regedit puts HKLM\Software in the native view and writes
    // the payload's Wow6432Node keys as the 32-bit view itself, never a
    // doubly redirected one.
    const QByteArray system = workspace->systemReg();
    // Hive files write each backslash of a key path twice, and the C++ literal doubles both again,
    // hence four in the source for one in the key.
    EXPECT_TRUE(system.contains("[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\AeDebug]"));
    EXPECT_TRUE(system.contains("[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\AeDebug]"));
    EXPECT_TRUE(system.contains("\"CVN Sans UI (TrueType)\"=\"cvnsansui.ttf\""));
    EXPECT_TRUE(system.contains("[Software\\\\Classes\\\\Wow6432Node\\\\CLSID\\\\{C0B4E2F3-BA21-4773-8DBA-"
                                "335EC946EB8B}\\\\InprocServer32]"));
    EXPECT_FALSE(system.contains("Wow6432Node\\\\Wow6432Node"));
    EXPECT_FALSE(system.contains("Wow6432Node\\\\Classes\\\\CLSID\\\\{DC1C5A9C"));
    const QByteArray user = workspace->userReg();
    EXPECT_TRUE(user.contains("\"Segoe UI Semibold\"=\"CVN Sans UI Semibold\""));

    // The whole snapshot agrees, and no temporary .reg file is left behind.
    const auto snapshot = runner().offlineRegistrySnapshot();
    EXPECT_EQ(snapshot.dialogPolicyState, dialogs);
    EXPECT_EQ(snapshot.displayFontState, fonts);
    EXPECT_EQ(snapshot.nativeFileDialogState, dialogClasses);
    EXPECT_EQ(leftoverRegFiles(), before);
}

TEST_F(WineRunnerOnWine, LocalAuthReplacesMsv10UnderLsaAsTheRegToolSeesIt)
{
    const auto state = testsupport::runTask(runner().configureLsaForLocalAuth(QStringLiteral("setup.log")));
    EXPECT_TRUE(state.hasLocalAuth);
    EXPECT_FALSE(state.hasMSV1_0);

    // Both registry views agree, since the Lsa key is shared by them.
    for (const QString &view : {QStringLiteral("/reg:32"), QStringLiteral("/reg:64")}) {
        const ProcessResult query =
            workspace->runWine({QStringLiteral("reg"), QStringLiteral("query"),
                                QStringLiteral("HKLM\\System\\CurrentControlSet\\Control\\Lsa"), view});
        // Ends the test here, since the text of a failed query would parse into a state that says
        // nothing about the key.
        ASSERT_EQ(query.exitCode, 0) << query.output.toStdString();
        EXPECT_EQ(WineRunner::parseLsaRegQuery(query.output), state) << view.toStdString();
    }

    // A second run finds MSV1_0 already gone and still succeeds.
    EXPECT_EQ(testsupport::runTask(runner().configureLsaForLocalAuth(QStringLiteral("setup.log"))), state);

    // The server holds registry changes in memory and writes the hive files when it ends, so it is
    // stopped before they are read.
    workspace->stopWineserver();
    EXPECT_TRUE(runner().offlineRegistrySnapshot().lsaPackageState.isReady());
}

TEST_F(WineRunnerOnWine, DotNetEnvironmentValuesReachTheSystemEnvironment)
{
    testsupport::runTask(runner().configureDotNetGcEnv(QStringLiteral("setup.log")));
    // As the setup step does: stop the server, then judge the files.
    testsupport::runTask(runner().killWineserver(QStringLiteral("setup.log")));
    // Killing only asks the server to go; the files are complete once it has exited, so the wait
    // must come between the kill and the snapshot.
    testsupport::runTask(runner().waitForWineserver(180, QStringLiteral("setup.log")));
    const auto state = runner().offlineRegistrySnapshot().dotNetGcEnvState;
    EXPECT_TRUE(state.isConfigured());
    EXPECT_EQ(state.dotnetUseWindowsThreadPool, QStringLiteral("1"));
}

TEST_F(WineRunnerOnWine, UpdaterServiceStatesFollowTheStandInService)
{
    const QString log = QStringLiteral("updater.log");
    // These two checks need a workspace in which nobody has registered the service yet, so they
    // come before createService; no other test here creates it.
    EXPECT_EQ(testsupport::runTask(runner().queryUpdaterServiceState(log)), UpdaterServiceState::notInstalled);
    EXPECT_FALSE(runner().offlineRegistrySnapshot().updaterInstalled);

    const ProcessResult created = workspace->createService(WineRunner::kUpdaterServiceName,
                                                           WineRunner::windowsPath(QStringLiteral(STANDIN_SERVICE_EXE)));
    ASSERT_EQ(created.exitCode, 0) << created.output.toStdString();
    EXPECT_EQ(testsupport::runTask(runner().queryUpdaterServiceState(log)), UpdaterServiceState::stopped);

    const auto started = testsupport::runTask(runner().startUpdaterService(log));
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->exitCode, 0) << started->output.toStdString();
    EXPECT_EQ(testsupport::runTask(runner().queryUpdaterServiceState(log)), UpdaterServiceState::running);

    testsupport::runTask(runner().restartUpdaterService(log));
    EXPECT_EQ(testsupport::runTask(runner().queryUpdaterServiceState(log)), UpdaterServiceState::running);

    // Stopping the server ends the service; the registration stays.
    testsupport::runTask(runner().killWineserver(log));
    testsupport::runTask(runner().waitForWineserver(180, log));
    EXPECT_TRUE(runner().offlineRegistrySnapshot().updaterInstalled);
    // This query brings up a new server, which knows the service from the saved registry but has
    // not started it, hence stopped and not notInstalled.
    EXPECT_EQ(testsupport::runTask(runner().queryUpdaterServiceState(log)), UpdaterServiceState::stopped);
}

TEST_F(WineRunnerOnWine, InstallsAnMsiFromAFolderWhosePathHoldsSpaces)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString folder = scratch.filePath(QStringLiteral("Haltech Packages/NSP Setup"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile payload(QDir(folder).filePath(QStringLiteral("StandIn.txt")));
    ASSERT_TRUE(payload.open(QIODevice::WriteOnly));
    payload.write("stand-in payload\n");
    payload.close();
    testsupport::StandInMSI package;
    package.product = QStringLiteral("Orvane StandIn");
    package.upgradeCode = QStringLiteral("7C1E7F3A-6A0B-4C55-9D0F-2B7B8E1C4A10");
    package.componentGuid = QStringLiteral("5B8F2C1D-3E4A-4F6B-8C7D-9E0A1B2C3D4E");
    package.folders = QStringList{QStringLiteral("OrvaneTest"), QStringLiteral("StandIn")};
    package.payload = payload.fileName();
    const QString msi = QDir(folder).filePath(QStringLiteral("Stand In Setup.msi"));
    ASSERT_TRUE(testsupport::buildStandInMSI(msi, package));

    QStringList lines;
    testsupport::runTask(runner().installMSI(msi, [&lines](const QString &line) { lines << line; }));

    EXPECT_TRUE(QFileInfo::exists(workspace->prefixDirectory() +
                                  QStringLiteral("/drive_c/Program Files (x86)/OrvaneTest/StandIn/StandIn.txt")));
    // The whole path reached msiexec as one argument.
    EXPECT_TRUE(logText(QStringLiteral("setup.log")).contains(WineRunner::windowsPath(msi)));
}

TEST_F(WineRunnerOnWine, MissingMsiFailsWithTheMsiexecLabelAndTheCodeTheHostReceives)
{
    try {
        testsupport::runTask(runner().installMSI(workspace->root() + QStringLiteral("/Not There.msi")));
        FAIL() << "installMSI succeeded";
    } catch (const ProcessRunnerError &error) {
        EXPECT_EQ(error.kind(), ProcessRunnerError::Kind::nonZeroExit);
        // The label holds only the file name, without the workspace folder passed in the argument.
        EXPECT_EQ(error.command(), QStringLiteral("msiexec /i Not There.msi"));
        // Only non-zero is asked for: a Unix host keeps the low eight bits of an exit code, so a
        // Windows code such as 1603 would arrive as 67.
        EXPECT_NE(error.exitCode(), 0);
    }
}

TEST_F(WineRunnerOnWine, DotNetInstallRunsTheConfiguredWinetricksAndTheReleaseReadsBack)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString script = scratch.filePath(QStringLiteral("winetricks"));
    QFile file(script);
    // In the script below, exit codes 9 and 8 tell the two refusals apart, and the +set form also
    // catches a WINEDLLOVERRIDES that is present but empty.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Writes what the real dotnet48 verb leaves behind, and refuses to run
    // with DLL overrides or other arguments than the product's.
    file.write(R"(#!/bin/sh
[ "$*" = "-q --force dotnet48" ] || { echo "unexpected arguments: $*"; exit 9; }
[ -z "${WINEDLLOVERRIDES+set}" ] || { echo "WINEDLLOVERRIDES is set"; exit 8; }
echo "Executing w_do_call dotnet48"
"$WINE" reg add 'HKLM\Software\Microsoft\NET Framework Setup\NDP\v4\Full' /v Release /t REG_DWORD /d 528040 /f /reg:64
)");
    file.close();
    EngineConfig::Fields fields = workspace->fields();
    fields.winetricksScript = script;
    const WineRunner withStandIn(EngineConfig(fields), workspace->logStore());

    QStringList lines;
    testsupport::runTask(withStandIn.installDotNet48([&lines](const QString &line) { lines << line; }));
    EXPECT_TRUE(lines.contains(QStringLiteral("Executing w_do_call dotnet48")));

    // 528040 is what the script wrote into the 64-bit view; it is read once through running Wine
    // and once from the hive files.
    EXPECT_EQ(testsupport::runTask(withStandIn.queryDotNet48Release(QStringLiteral("setup.log"))), 528040);
    EXPECT_EQ(withStandIn.offlineRegistrySnapshot().dotNet48Release, 528040);
}

TEST_F(WineRunnerOnWine, KillAndWaitEndEveryWineProcessOfTheWorkspace)
{
    auto lingering = startLingeringWineProcess();
    ASSERT_EQ(lingering->state(), QProcess::Running);

    testsupport::runTask(runner().killWineserver(QStringLiteral("app.log")));
    testsupport::runTask(runner().waitForWineserver(30, QStringLiteral("app.log")));
    EXPECT_TRUE(ends(*lingering));
    // The wait also returns when its time is up, so the log has to show that it ended because the
    // server was gone.
    EXPECT_FALSE(logText(QStringLiteral("app.log")).contains(QStringLiteral("timed out")));
}

TEST_F(WineRunnerOnWine, OwnershipResetStopsAServerOfAnotherInstanceOnlyOnce)
{
    // The tag has to be in place before the call below, since its difference from the current tag
    // is what makes the running server count as another instance's.
    WineserverOwnership::writeOwnerTag(QStringLiteral("app-1"), workspace->appSupportDirectory());
    auto first = startLingeringWineProcess();
    ASSERT_EQ(first->state(), QProcess::Running);

    testsupport::runTask(
        WineserverOwnership::ensureOwnedByCurrentApp(workspace->config(), runner(), workspace->logStore(), false));
    EXPECT_TRUE(ends(*first));
    EXPECT_EQ(WineserverOwnership::readOwnerTag(workspace->appSupportDirectory()),
              WineserverOwnership::currentOwnerTag());
    EXPECT_TRUE(logText(QStringLiteral("app.log"))
                    .contains(QStringLiteral("Resetting prefix wineserver ownership (previous=app-1, current=") +
                              WineserverOwnership::currentOwnerTag() +
                              QStringLiteral(") so that this run starts its own wineserver.")));

    // The server now belongs to this instance and is kept.
    auto second = startLingeringWineProcess();
    // The same call as before, but the stored tag now equals the current one, so there is nothing
    // to reset.
    testsupport::runTask(
        WineserverOwnership::ensureOwnedByCurrentApp(workspace->config(), runner(), workspace->logStore(), false));
    EXPECT_FALSE(second->waitForFinished(1500));
    // waitForFinished is false for a process that is already over as well, so only the state
    // proves that this one was kept alive.
    EXPECT_EQ(second->state(), QProcess::Running);
    // Ends the server that was kept, so the process is over before its QProcess is destroyed.
    workspace->stopWineserver();
    EXPECT_TRUE(ends(*second));
}

} // namespace
