// Setup driving against the fake setup engine: a finished, failed and
// paused run, the cancel confirmation, the workspace update, and the
// completion notices on the fake desktop.

#include "ControllerFixture.h"

#include "Setup/InstallerDownloader.h"
#include "Setup/InstallerDownloaderResumeData.h"
#include "Setup/SetupEngine.h"

#include <QDir>

namespace {

// Adds to the shared fixture what the setup tests need: a resume file on disk and short queries on
// the state of a run.
class ControllerSetup : public ControllerFixture {
protected:
    // Resume data of an interrupted installer download with `bytes` received.
    void saveResumeData(qint64 bytes) const
    {
        // The file lands where the controller looks for an interrupted download. Its byte count
        // shows up again as savedPartialDownloadBytes and decides the wording of the pause
        // message.
        DownloadResumeData data;
        data.bytesReceived = bytes;
        data.url = QUrl(QStringLiteral("https://127.0.0.1/installer.exe"));
        DownloadResumeFile::writeAtomically(
            QDir(config->appSupportDirectory()).filePath(QStringLiteral("downloads/")
                                                         + InstallerDownloader::kResumeDataFileName),
            data.serialize());
    }
    // Also true before a run has begun, so it is a usable wait condition only after
    // startSetupNow(), which raises the flag at once.
    bool setupEnded() const { return !controller->isSettingUp(); }
    // A step that is not in the list gives no value, which compares unequal to any expected status
    // and so fails the test instead of passing by accident.
    std::optional<SetupStepStatus> statusOf(SetupStepID id) const
    {
        for (const SetupStepProgress &step : controller->setupSteps())
            if (step.id == id)
                return step.status;
        return std::nullopt;
    }
};

// The controller is built on an empty snapshot and the complete one is put in place before the
// run. It can therefore reach the ready screen only by looking at the workspace again once setup
// has ended.
TEST_F(ControllerSetup, AFinishedSetupShowsTheReadyScreenAndPostsTheNotice)
{
    provideEngineFiles();
    setSnapshot(SetupSnapshot{});
    make();
    setSnapshot(completeSnapshot());
    setup->reports = {{SetupStepID::installNSP, SetupStepStatus::running(QString(), 0.5, QDateTime())},
                      {SetupStepID::installNSP, SetupStepStatus::completed(false, 1.0)}};

    controller->startSetupNow();
    EXPECT_TRUE(controller->isSettingUp());
    ASSERT_TRUE(spinUntil([&] { return setupEnded(); }));
    settle();

    EXPECT_EQ(setup->runs, 1);
    EXPECT_EQ(controller->screen(), Screen::ready);
    EXPECT_FALSE(controller->setupErrorInfo().has_value());
    EXPECT_EQ(desktop->permissionRequests, 1);
    EXPECT_EQ(desktop->attentionRequests, 1);
    ASSERT_EQ(desktop->posted.size(), 1u);
    EXPECT_EQ(desktop->posted[0].identifier, QStringLiteral(ORVANE_BUNDLE_IDENTIFIER ".setup-ready"));
    EXPECT_EQ(desktop->posted[0].title, QStringLiteral("Setup finished"));
    // The bar followed the run and is gone at its end.
    ASSERT_GE(desktop->progress.size(), 2u);
    // The first entry has a value and the last has none. Entries in between are left open, since
    // how often progress is passed on is not what matters here.
    EXPECT_TRUE(desktop->progress.front().has_value());
    EXPECT_FALSE(desktop->progress.back().has_value());

    // A second run asks no second time for permission.
    controller->startSetupNow();
    ASSERT_TRUE(spinUntil([&] { return setupEnded(); }));
    EXPECT_EQ(setup->runs, 2);
    EXPECT_EQ(desktop->permissionRequests, 1);
}

// The arguments have to be set before make(). The gate stops the engine in mid-run, so the
// workspace turns complete during setup and not before it, and NSP can open only as a result of
// the finished run.
TEST_F(ControllerSetup, AutoSetupWithAutoOpenOpensNSPOnceTheWorkspaceIsReady)
{
    provideEngineFiles();
    setSnapshot(SetupSnapshot{});
    arguments << QStringLiteral("--auto-setup") << QStringLiteral("--auto-open");
    make();
    setup->gate = std::make_shared<FakeGate>();
    controller->onAppear();
    ASSERT_TRUE(spinUntil([&] { return setup->runs == 1; }));
    // This must come before the gate opens: the controller reads the workspace when the run ends
    // and would still find it incomplete.
    setSnapshot(completeSnapshot());
    setup->gate->open();
    ASSERT_TRUE(spinUntil([&] { return !session->launches.empty(); }));
    EXPECT_EQ(controller->screen(), Screen::ready);
}

// A failure keeps the setup screen and the failed step's status, shows a card and posts no
// finished notice. The 2,500,000 bytes on disk are read back for the card. Unlike a cancel, it
// does not kill the wineserver.
TEST_F(ControllerSetup, AFailedSetupGetsTheMappersCardAndIsAnnounced)
{
    make();
    saveResumeData(2'500'000);
    setup->reports = {{SetupStepID::installDotNet48, SetupStepStatus::failed(QStringLiteral("no"))}};
    setup->failure = std::make_exception_ptr(SetupError(1, QStringLiteral("The installer stopped.")));

    controller->startSetupNow();
    ASSERT_TRUE(spinUntil([&] { return setupEnded(); }));
    settle();

    // The expected card comes from the mapper with default AppErrorSites, and only its title is
    // compared. The message is checked for agreement between card, error text and announcement.
    const AppErrorInfo expected =
        AppErrorMapper::fromSetupError(setup->failure, 2'500'000, AppErrorSites{});
    ASSERT_TRUE(controller->setupErrorInfo().has_value());
    EXPECT_EQ(controller->setupErrorInfo()->title, expected.title);
    EXPECT_EQ(controller->setupError(), controller->setupErrorInfo()->message);
    EXPECT_EQ(controller->savedPartialDownloadBytes(), 2'500'000);
    EXPECT_TRUE(announcements.contains(controller->setupErrorInfo()->title + ". "
                                       + controller->setupErrorInfo()->message));
    EXPECT_EQ(statusOf(SetupStepID::installDotNet48), SetupStepStatus::failed(QStringLiteral("no")));
    EXPECT_EQ(controller->screen(), Screen::setup);
    EXPECT_TRUE(desktop->posted.empty());
    EXPECT_TRUE(setup->killedWineserverLogs.isEmpty());
}

// A saved download is mentioned only when it is larger than 1,000,000 bytes. Exactly 1,000,000
// still gives the plain resume text, and 1,000,001 gives the text with the saved size.
TEST_F(ControllerSetup, ACancelledSetupPausesWithTheSavedDownloadInItsMessage)
{
    struct Case {
        std::optional<qint64> saved;
        QString message;
    };
    const QString resume = QStringLiteral("Setup was stopped. You can resume from the last completed step.");
    const std::vector<Case> cases = {
        {std::nullopt, resume},
        {1'000'000, resume},
        {1'000'001, QStringLiteral("Setup was stopped.") + *AppErrorMapper::savedBytesSuffix(1'000'001)},
    };
    make();
    for (const Case &c : cases) {
        // In the trace, -1 stands for the case without a resume file.
        SCOPED_TRACE(c.saved.value_or(-1));
        // One controller serves all cases, so the file of the previous case has to go first.
        QFile::remove(QDir(config->appSupportDirectory()).filePath(QStringLiteral("downloads/")
                                                                   + InstallerDownloader::kResumeDataFileName));
        if (c.saved)
            saveResumeData(*c.saved);
        // A new gate for each run, and none is ever opened: the run can end only through the
        // cancel.
        setup->gate = std::make_shared<FakeGate>();
        controller->startSetupNow();
        settle();
        ASSERT_TRUE(controller->isSettingUp());
        controller->requestCancelSetup();
        EXPECT_TRUE(controller->isCancellingSetup());
        ASSERT_TRUE(spinUntil([&] { return setupEnded(); }));
        settle();

        EXPECT_FALSE(controller->isCancellingSetup());
        ASSERT_TRUE(controller->setupErrorInfo().has_value());
        EXPECT_EQ(*controller->setupErrorInfo(),
                  (AppErrorInfo{QStringLiteral("Setup paused"), c.message, std::nullopt,
                                QStringLiteral("Resume Setup")}));
        EXPECT_EQ(controller->setupError(), c.message);
        // The list grows from case to case, so the last entry belongs to the cancel just made.
        EXPECT_EQ(setup->killedWineserverLogs.last(), QStringLiteral("setup.log"));
        EXPECT_FALSE(desktop->progress.back().has_value());
    }
    EXPECT_TRUE(desktop->posted.empty());
}

// Stopping in the middle of the .NET step needs a confirmation. requestCancelSetup() only raises
// the question and the run goes on; cancelSetup() is the confirmed path, which closes the question
// and really stops.
TEST_F(ControllerSetup, CancellingWhileDotNetInstallsAsksFirst)
{
    make();
    setup->gate = std::make_shared<FakeGate>();
    setup->reports = {{SetupStepID::installDotNet48, SetupStepStatus::running(QString(), 0.1, QDateTime())}};
    controller->cancelSetup(); // nothing runs: only the flag is cleared
    EXPECT_FALSE(controller->isCancellingSetup());

    controller->startSetupNow();
    // The question depends on the reported step, so the engine's running report must have arrived
    // before the cancel is requested.
    ASSERT_TRUE(spinUntil([&] { return controller->isCurrentlyInstallingDotNet(); }));
    controller->startSetupNow(); // a second request while one runs is ignored
    controller->requestCancelSetup();
    EXPECT_TRUE(controller->showCancelDotNetConfirmation());
    EXPECT_FALSE(controller->isCancellingSetup());
    settle();
    EXPECT_TRUE(controller->isSettingUp());

    controller->cancelSetup();
    EXPECT_FALSE(controller->showCancelDotNetConfirmation());
    EXPECT_TRUE(controller->isCancellingSetup());
    ASSERT_TRUE(spinUntil([&] { return setupEnded(); }));
    // Still one run, which shows that the second startSetupNow() was neither started nor kept for
    // later.
    EXPECT_EQ(setup->runs, 1);
    EXPECT_EQ(controller->setupErrorInfo()->title, QStringLiteral("Setup paused"));
}

// The repair runs twice with the same outcome except for repairAlters. When nothing was altered
// the user gets no banner, since there is nothing to tell.
TEST_F(ControllerSetup, AWorkspaceUpdateShowsItsNoticeOnlyWhenItAlteredSomething)
{
    provideEngineFiles();
    setSnapshot(completeSnapshot());
    make();
    const QString notice = QStringLiteral("Updated Haltech NSP settings (sign-in, fonts and HiDPI display).");

    controller->retryLocalAuthRepair();
    // The count is awaited together with the flag, because a lowered flag alone could also mean
    // that the repair has not begun.
    ASSERT_TRUE(spinUntil([&] { return setup->repairs == 1 && !controller->isRepairingLocalAuth(); }));
    settle();
    EXPECT_FALSE(controller->activeBanner().has_value());

    setup->repairAlters = true;
    controller->retryLocalAuthRepair();
    ASSERT_TRUE(spinUntil([&] { return setup->repairs == 2 && !controller->isRepairingLocalAuth(); }));
    settle();
    ASSERT_TRUE(controller->activeBanner().has_value());
    EXPECT_EQ(controller->activeBanner()->message, notice);
    EXPECT_TRUE(appLogContains(QStringLiteral("Existing workspace needs update (localAuth=")));

    // Never while NSP is open.
    runNSPSession();
    // The count stays at 2: with a session running the request is refused, not postponed.
    controller->retryLocalAuthRepair();
    settle();
    EXPECT_EQ(setup->repairs, 2);
}

// The workspace is otherwise complete, so the failed repair is the only thing in the way of an
// open. The error goes to the repair's own card and text, and its reason is written to the log.
TEST_F(ControllerSetup, AFailedWorkspaceUpdateShowsItsCardAndOpensNothing)
{
    provideEngineFiles();
    setSnapshot(completeSnapshot());
    make();
    setup->repairFailure = std::make_exception_ptr(SetupError(2, QStringLiteral("The registry is locked.")));
    controller->retryLocalAuthRepair();
    ASSERT_TRUE(spinUntil([&] { return setup->repairs == 1 && !controller->isRepairingLocalAuth(); }));
    settle();

    EXPECT_EQ(controller->localAuthRepairErrorInfo(), AppErrorMapper::fromRepairError(setup->repairFailure));
    EXPECT_EQ(controller->localAuthRepairError(), controller->localAuthRepairErrorInfo()->message);
    EXPECT_TRUE(appLogContains(QStringLiteral("Prefix repair FAILED: The registry is locked.")));
    EXPECT_TRUE(session->launches.empty());
}

} // namespace
