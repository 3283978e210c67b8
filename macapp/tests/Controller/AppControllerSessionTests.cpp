// Opening NSP: the open task, the session's events from a worker thread, the
// ECU connection state, the window wait on virtual time, the Wi-Fi actions
// and the datalog viewer.

#include "ControllerFixture.h"

#include "Session/SessionLauncherError.h"

#include <QDir>
#include <QSignalSpy>

namespace {

using ControllerOpen = ControllerFixture;

// Port, updater state and error default to "nothing reported", so a test spells out just the parts
// it is about. The runtimeStopped flag has no parameter here; a test that needs it sets it on the
// returned event.
SessionStateEvent stateEvent(bool nspRunning, bool helperRunning, std::optional<int> port = std::nullopt,
                             UpdaterServiceState updater = UpdaterServiceState::unknown,
                             std::optional<QString> error = std::nullopt)
{
    return SessionStateEvent{nspRunning, helperRunning, port, updater, error};
}

// A Wi-Fi status in which an ECU answers. The model is the one field that varies, because passing
// none makes the controller fall back to the name "Haltech Nexus" in the states checked below.
WiFiECUStatus answering(std::optional<QString> model)
{
    return WiFiECUStatus{WiFiECUStatus::ECUAnswering{QStringLiteral("ECU"), QStringLiteral("192.168.5.10"), model,
                                                     QStringLiteral("00ff"), 3.5}};
}

// The second open comes before the event loop has run, so it must be stopped by state that the
// first call set at once. One launch with request ID 1 shows that it was dropped and not queued.
TEST_F(ControllerOpen, TwoOpensInARowStartOneLaunchAndAnOrphanBlocksOpening)
{
    make();
    controller->openNSP();
    controller->openNSP();
    settle();
    EXPECT_EQ(session->launches, std::vector<quint64>{1});
    EXPECT_TRUE(controller->isStartingNSP());
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::NotConnected{}});

    // The old controller goes first, then the launcher is replaced. The new fake starts with an
    // empty launch list, so launch 1 of the first half cannot blur the check on the orphan.
    controller.reset();
    session = std::make_shared<FakeSessionLauncher>();
    make();
    probe().setOrphanNSPDetected(true);
    controller->openNSP();
    settle();
    EXPECT_TRUE(session->launches.empty());
    EXPECT_FALSE(controller->isStartingNSP());
}

// Opening NSP takes precedence over background work. The prewarm gets one cancel and falls back to
// its default state, and the data state becomes DeferredForNSP while carrying over the date of the
// last check.
TEST_F(ControllerOpen, OpeningEndsARunningPrewarmAndDefersTheDataCheck)
{
    const QDateTime checked = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    make();
    controller->setFirmwarePrewarmState(FirmwarePrewarmState::Running{});
    probe().setLastHaltechDataCheck(checked);
    controller->openNSP();
    settle();
    EXPECT_EQ(prewarm->cancels, 1);
    EXPECT_EQ(controller->firmwarePrewarmState(), FirmwarePrewarmState());
    EXPECT_EQ(controller->haltechDataState(), HaltechDataState(HaltechDataState::DeferredForNSP{checked}));
    EXPECT_EQ(session->keepPrefixAlive, std::vector<bool>{true});
}

// With a sync active the deferred state travels to the updater as the reason of the abort. It
// holds no date because no earlier check was set. A stalled prewarm is not running, so there is
// nothing to cancel and its state must survive for display.
TEST_F(ControllerOpen, ARunningSyncIsAbortedForNSPAndAFinishedPrewarmKeepsItsState)
{
    make();
    updater->syncActive = true;
    const FirmwarePrewarmState stalled = FirmwarePrewarmState::Stalled{1, 2, QStringLiteral("slow")};
    controller->setFirmwarePrewarmState(stalled);
    controller->openNSP();
    settle();
    ASSERT_EQ(updater->abortReasons.size(), 1u);
    EXPECT_EQ(updater->abortReasons[0], HaltechDataState(HaltechDataState::DeferredForNSP{std::nullopt}));
    EXPECT_EQ(prewarm->cancels, 0);
    EXPECT_EQ(controller->firmwarePrewarmState(), stalled);
    EXPECT_EQ(session->launches.size(), 1u);
}

// Deferring makes sense only when updates are meant to be kept ready. With the setting off, the
// state stays idle without a date although NSP is opened.
TEST_F(ControllerOpen, WithUpdatesNotKeptReadyTheDataStateIsLeftAlone)
{
    settings->setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false);
    make();
    controller->openNSP();
    settle();
    EXPECT_EQ(controller->haltechDataState(), HaltechDataState::idle(std::nullopt));
}

// The close is requested before settle() lets the open task go on, so the task finds it pending
// and gives up ahead of the launcher. The close still tells the launcher to cancel everything
// through request 1.
TEST_F(ControllerOpen, AClosePendingBeforeTheLaunchCancelsItQuietly)
{
    make();
    controller->openNSP();
    auto close = controller->closeNSPGracefully(20, std::nullopt);
    settle();
    EXPECT_TRUE(session->launches.empty());
    EXPECT_TRUE(appLogContains(QStringLiteral("Open cancelled before Haltech NSP started.")));
    EXPECT_EQ(session->cancelledThrough, std::vector<quint64>{1});
}

// The launcher reports a cancel as an exception like any failure. The controller has to tell this
// one apart: a log line, but no error card.
TEST_F(ControllerOpen, ALaunchCancelledByTheLauncherIsOnlyLogged)
{
    session->launchError = std::make_exception_ptr(SessionLauncherError::launchCancelled());
    make();
    controller->openNSP();
    settle();
    EXPECT_TRUE(appLogContains(QStringLiteral("Open cancelled while Haltech NSP was starting.")));
    EXPECT_FALSE(controller->launchErrorInfo().has_value());
}

// A launch that fails for real undoes the starting state: the ECU state goes to NSPClosed, not to
// the NotConnected shown while starting. The card's message is also the plain launch error, and
// title and message are announced together as "title. message".
TEST_F(ControllerOpen, AFailedLaunchReturnsToClosedWithItsCard)
{
    session->launchError = std::make_exception_ptr(SessionLauncherError::bridgeStartupTimedOut());
    make();
    controller->openNSP();
    settle();
    EXPECT_FALSE(controller->isStartingNSP());
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::NSPClosed{}});
    ASSERT_TRUE(controller->launchErrorInfo().has_value());
    EXPECT_EQ(controller->launchError(), controller->launchErrorInfo()->message);
    ASSERT_EQ(announcements.size(), 1);
    EXPECT_EQ(announcements[0],
              controller->launchErrorInfo()->title + QStringLiteral(". ") + controller->launchErrorInfo()->message);
}

// The controller compares the request ID of a failed launch with the current one. Without that, a
// late failure would reset the starting state that now belongs to the newer request.
TEST_F(ControllerOpen, AFailureOfAnOlderRequestIsDropped)
{
    session->launchGate = std::make_shared<FakeGate>();
    session->launchError = std::make_exception_ptr(SessionLauncherError::launchFailed(QStringLiteral("boom")));
    make();
    controller->openNSP();
    // The launch has to be waiting at the gate before the ID is raised, so that its failure
    // arrives carrying the old ID.
    settle();
    // A newer request took over meanwhile.
    probe().setLaunchRequestID(probe().launchRequestID() + 1);
    session->launchGate->open();
    settle();
    EXPECT_TRUE(controller->isStartingNSP());
    EXPECT_FALSE(controller->launchErrorInfo().has_value());
}

// The helper comes up before NSP does, so the first event may set helper, port and updater state
// but must not start the wait for a window. That begins with the event that reports NSP as
// running.
TEST_F(ControllerOpen, TheFirstEventsSetTheHelperThenStartTheWindowWait)
{
    make();
    controller->openNSP();
    settle();
    QSignalSpy running(controller.get(), &AppController::isNSPRunningChanged);
    session->sendStateFromWorker(stateEvent(false, true, 7001, UpdaterServiceState::stopped));
    settle();
    EXPECT_TRUE(controller->isUSBHelperRunning());
    EXPECT_EQ(controller->activeBridgePort(), 7001);
    EXPECT_EQ(controller->updaterState(), UpdaterServiceState::stopped);
    EXPECT_EQ(running.count(), 0);
    EXPECT_FALSE(probe().hasWindowWait());

    // An updater state of unknown means no news: the value stopped from the previous event has to
    // remain.
    session->sendStateFromWorker(stateEvent(true, true, 7001, UpdaterServiceState::unknown));
    settle();
    EXPECT_TRUE(controller->isNSPRunning());
    EXPECT_EQ(controller->updaterState(), UpdaterServiceState::stopped);
    EXPECT_TRUE(probe().hasWindowWait());
}

// A helper that is gone while NSP still runs counts as lost, which gives the ECU state its USB
// error and drops the bridge port.
TEST_F(ControllerOpen, ABridgeThatDiesWhileNSPRunsShowsTheLostConnectionUnlessWiFiAnswers)
{
    make();
    runNSPSession();
    session->sendStateFromWorker(stateEvent(true, false));
    settle();
    EXPECT_TRUE(probe().usbHelperLost());
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::Error{AppController::kUSBConnectionLost}});
    EXPECT_EQ(controller->activeBridgePort(), std::nullopt);

    // The callback is invoked directly on the test's thread and the new ECU state is there without
    // settle(). An answer over Wi-Fi outranks the lost USB helper, and the missing model becomes
    // "Haltech Nexus".
    wifi->onStatusChange(answering(std::nullopt));
    EXPECT_EQ(controller->ecuState(),
              (ECUConnectionState{ECUConnectionState::Connected{"Haltech Nexus", std::nullopt, ECUTransport::wifi, true}}));
}

// The interruption is reported while NSP is still open, so its card has no action yet: a retry is
// of use only after NSP has ended. The later exit adds the action to the card already shown.
TEST_F(ControllerOpen, AnInterruptionGainsRetryWhenNSPEnds)
{
    int exits = 0;
    make();
    controller->setOnNSPDidExit([&exits] { ++exits; });
    runNSPSession();
    session->sendStateFromWorker(stateEvent(true, false, std::nullopt, UpdaterServiceState::unknown,
                                            QStringLiteral("  Bridge stopped.\n")));
    settle();
    ASSERT_TRUE(controller->launchErrorInfo().has_value());
    // The message keeps the event's text as it came, with its spaces and line break, while the
    // details hold the trimmed form.
    EXPECT_EQ(*controller->launchErrorInfo(),
              (AppErrorInfo{AppController::kSessionInterruptedTitle, "  Bridge stopped.\n", "Bridge stopped.", std::nullopt}));
    EXPECT_EQ(controller->launchError(), QStringLiteral("  Bridge stopped.\n"));

    // The same exit is sent twice on purpose. The exit callback may run only on the change from
    // running to closed, so the count below must be 1.
    session->sendStateFromWorker(stateEvent(false, false, std::nullopt, UpdaterServiceState::stopped));
    session->sendStateFromWorker(stateEvent(false, false, std::nullopt, UpdaterServiceState::stopped));
    settle();
    EXPECT_EQ(controller->launchErrorInfo()->primaryActionTitle, QStringLiteral("Retry"));
    EXPECT_FALSE(controller->isStartingNSP());
    EXPECT_FALSE(probe().hasWindowWait());
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::NSPClosed{}});
    EXPECT_EQ(exits, 1);
}

// Error and exit come in a single event here, so no later exit follows that could add the action.
// The card must be built with Retry from the start.
TEST_F(ControllerOpen, AnInterruptionReportedWithTheExitHasRetryAtOnce)
{
    make();
    runNSPSession();
    session->sendStateFromWorker(stateEvent(false, false, std::nullopt, UpdaterServiceState::stopped,
                                            QStringLiteral("NSP exited with code 3")));
    settle();
    EXPECT_EQ(controller->launchErrorInfo()->primaryActionTitle, QStringLiteral("Retry"));
}

// The runtimeStopped flag selects another card than a plain interruption does. The expected card
// comes from the mapper itself, with the raw event text in its details and the mapped message as
// launch error. The session must also be wound up completely, with one call of the exit callback.
TEST_F(ControllerOpen, ARuntimeThatStoppedUnderNSPEndsTheSessionWithItsCard)
{
    int exits = 0;
    make();
    controller->setOnNSPDidExit([&exits] { ++exits; });
    runNSPSession();
    SessionStateEvent stopped = stateEvent(false, false, std::nullopt, UpdaterServiceState::stopped,
                                           QStringLiteral("The workspace's wineserver (pid 41) ended."));
    stopped.runtimeStopped = true;
    session->sendStateFromWorker(stopped);
    settle();
    const AppErrorInfo card = *AppErrorMapper::fromSessionEvent(stopped);
    EXPECT_EQ(controller->launchErrorInfo(), card);
    EXPECT_EQ(card.details, QStringLiteral("The workspace's wineserver (pid 41) ended."));
    EXPECT_EQ(controller->launchError(), card.message);
    EXPECT_FALSE(controller->isNSPRunning());
    EXPECT_FALSE(controller->isUSBHelperRunning());
    EXPECT_FALSE(probe().hasWindowWait());
    EXPECT_EQ(controller->ecuState(), ECUConnectionState{ECUConnectionState::NSPClosed{}});
    EXPECT_EQ(controller->updaterState(), UpdaterServiceState::stopped);
    EXPECT_EQ(exits, 1);
}

// The same attach event is sent twice. Before a session it must leave the device tracker at its
// default, or a device could show as connected with NSP closed; during a session it leads to
// Connected.
TEST_F(ControllerOpen, DeviceEventsCountOnlyDuringASession)
{
    make();
    BridgeDeviceEvent event;
    event.event = BridgeDeviceEventType::attached;
    event.model = QStringLiteral("Haltech Elite 2500");
    event.serial = QStringLiteral("S1");
    probe().handleDeviceEvent(event);
    EXPECT_EQ(probe().ecuTracker(), ECUDeviceTracker());
    runNSPSession();
    session->sendDeviceFromWorker(event);
    settle();
    EXPECT_TRUE(std::holds_alternative<ECUConnectionState::Connected>(controller->ecuState().value));
}

// Several conditions can hold at once, so their order matters: a Wi-Fi answer comes before a lost
// helper. The last row keeps the adopted flag set with NSP not running and expects NSPClosed, so
// adoption alone does not make the status unavailable.
TEST_F(ControllerOpen, TheECUStateFollowsTheFirstRuleThatApplies)
{
    make();
    struct Case {
        const char *name;
        bool running, starting, lost, adopted;
        std::optional<WiFiECUStatus> wifiStatus;
        ECUConnectionState expected;
    };
    using S = ECUConnectionState;
    // The last value of Connected follows whether NSP runs: true in the row with the lost helper,
    // false in the one with NSP closed.
    const std::vector<Case> cases = {
        {"lost helper", true, false, true, false, std::nullopt, S{S::Error{AppController::kUSBConnectionLost}}},
        {"wifi beats lost helper", true, false, true, false, answering(QStringLiteral("Elite")),
         S{S::Connected{"Elite", std::nullopt, ECUTransport::wifi, true}}},
        {"wifi with NSP closed", false, false, false, false, answering(std::nullopt),
         S{S::Connected{"Haltech Nexus", std::nullopt, ECUTransport::wifi, false}}},
        {"adopted orphan", true, false, false, true, std::nullopt, S{S::StatusUnavailable{}}},
        {"starting", false, true, false, false, std::nullopt, S{S::NotConnected{}}},
        {"closed", false, false, false, true, std::nullopt, S{S::NSPClosed{}}},
    };
    for (const Case &item : cases) {
        // Each row writes all four flags and the Wi-Fi status, with a default status where it
        // names none. Nothing is left over from the row before, so the order of the rows does not
        // matter.
        AppControllerProbe p = probe();
        p.setIsNSPRunning(item.running);
        p.setIsStartingNSP(item.starting);
        p.setUsbHelperLost(item.lost);
        p.setIsAdoptedOrphanSession(item.adopted);
        p.setWifiStatus(item.wifiStatus.value_or(WiFiECUStatus()));
        controller->recomputeECUState();
        EXPECT_EQ(controller->ecuState(), item.expected) << item.name;
    }
}

// The deadline lies between the two checks, at 89 and 90.5 seconds of virtual time. Passing it
// raises only the time-out flag: the wait goes on and NSP still counts as starting, which is why a
// window that turns up ten seconds later can end the start normally.
TEST_F(ControllerOpen, AWindowSeenAfterTheDeadlineClearsTheTimeOut)
{
    make();
    runNSPSession(4100);
    settle();
    // The clock moves in steps of 500 ms, not in one jump, so that code which sleeps again after
    // each look at the windows gets its turns.
    advance(89'000, 500);
    EXPECT_FALSE(controller->nspLaunchTimedOut());
    advance(1500, 500);
    EXPECT_TRUE(controller->nspLaunchTimedOut());
    EXPECT_TRUE(controller->isStartingNSP());
    advance(10'000, 500);
    windows->windows.push_back(nspWindow(4100));
    advance(500, 500);
    EXPECT_FALSE(controller->nspLaunchTimedOut());
    EXPECT_FALSE(controller->isStartingNSP());
    // One entry means the window was activated a single time, although it was found after the
    // time-out.
    EXPECT_EQ(windows->activated, std::vector<quint32>{7});
    EXPECT_FALSE(clock->pendingSleepers() > 1); // only the (unstarted) timers of others
}

// NSP ends 10 seconds into the wait. The following 100 seconds go well past the deadline, so a
// wait left behind would show up as a time-out or as a sleeper still pending on the clock.
TEST_F(ControllerOpen, NSPEndingDuringTheWaitEndsItWithoutATimeOut)
{
    make();
    runNSPSession();
    advance(10'000, 500);
    session->sendStateFromWorker(stateEvent(false, false));
    settle();
    advance(100'000, 1000);
    EXPECT_FALSE(controller->nspLaunchTimedOut());
    EXPECT_EQ(clock->pendingSleepers(), 0);
}

// Before any session the call must do nothing. After a time-out it clears the flag and grants the
// full period again: still quiet 89 seconds after the restart, timed out at 90.5.
TEST_F(ControllerOpen, KeepWaitingRestartsTheWaitOnlyWhileStartingAndRunning)
{
    make();
    controller->keepWaitingForNSPWindow();
    EXPECT_FALSE(probe().hasWindowWait());
    runNSPSession();
    advance(91'000, 500);
    ASSERT_TRUE(controller->nspLaunchTimedOut());
    controller->keepWaitingForNSPWindow();
    EXPECT_FALSE(controller->nspLaunchTimedOut());
    advance(89'000, 500);
    EXPECT_FALSE(controller->nspLaunchTimedOut());
    advance(1500, 500);
    EXPECT_TRUE(controller->nspLaunchTimedOut());
}

// The gate keeps the first check open, so the second request meets one in progress and is dropped.
// The flag is already up without settle(), which is what makes the second call see it.
TEST_F(ControllerOpen, AForcedWiFiCheckRunsOneAtATime)
{
    make();
    wifi->refreshGate = std::make_shared<FakeGate>();
    controller->checkECUWiFiNow();
    controller->checkECUWiFiNow();
    EXPECT_TRUE(controller->isCheckingWiFi());
    EXPECT_EQ(wifi->refreshes, (std::vector<std::pair<bool, bool>>{{true, true}}));
    wifi->refreshGate->open();
    settle();
    EXPECT_FALSE(controller->isCheckingWiFi());
}

// The option is off by default, so setting it to false is no change: the key stays absent from the
// settings and the state file is left alone. A real change reaches the settings, the Wi-Fi service
// and the state file once.
TEST_F(ControllerOpen, AlwaysExposeWritesOnlyAChange)
{
    make();
    // Taken after make(), so syncs done while the controller was built do not count.
    const int syncs = wifi->stateFileSyncs;
    controller->setWiFiAlwaysExposeAdapter(false);
    EXPECT_FALSE(settings->value(AppSettingsKeys::kWifiAlwaysExposeAdapter).has_value());
    EXPECT_EQ(wifi->stateFileSyncs, syncs);
    controller->setWiFiAlwaysExposeAdapter(true);
    EXPECT_EQ(settings->value(AppSettingsKeys::kWifiAlwaysExposeAdapter), QVariant(true));
    EXPECT_TRUE(wifi->alwaysExpose);
    EXPECT_EQ(wifi->stateFileSyncs, syncs + 1);
}

// Three obstacles in turn: the viewer's program is absent, a reset is in progress, and the start
// itself fails. The first two must keep the launcher from being called at all.
TEST_F(ControllerOpen, TheDatalogViewerStartsOnlyWhenInstalledAndAFailureIsOnlyLogged)
{
    provideEngineFiles();
    make();
    controller->openDatalogViewer();
    settle();
    EXPECT_TRUE(session->datalogViewerStarts.empty());
    EXPECT_FALSE(controller->property("datalogViewerWindowsPath").value<std::optional<QString>>().has_value());

    // An empty prefix has no viewer. Creating the program at this path is enough for the running
    // controller to report it, with no restart or explicit refresh.
    writeFileAt(QDir(config->appSupportDirectory())
                       .filePath(QStringLiteral("prefix/drive_c/Program Files (x86)/Haltech/Datalog Viewer/DataLogViewer.exe")));
    // The views read where the viewer is by the property's name.
    EXPECT_EQ(controller->property("datalogViewerWindowsPath").value<std::optional<QString>>(),
              config->datalogViewerWindowsPath());
    EXPECT_TRUE(config->datalogViewerWindowsPath().has_value());
    probe().setIsResetting(true);
    controller->openDatalogViewer();
    settle();
    EXPECT_TRUE(session->datalogViewerStarts.empty());

    probe().setIsResetting(false);
    // The cause may carry the child's command line and environment: it stays out of the log.
    session->datalogViewerError = std::make_exception_ptr(
        SessionLauncherError::launchFailed(QStringLiteral("no wine"), QStringLiteral("CVN_BRIDGE_TOKEN=0123abcd")));
    controller->openDatalogViewer();
    settle();
    ASSERT_EQ(session->datalogViewerStarts.size(), 1u);
    EXPECT_TRUE(appLogContains(QStringLiteral("Datalog Viewer failed to start: ")));
    // The log line checked above contains the failure, but the second argument of launchFailed
    // must not get into it.
    EXPECT_FALSE(appLogContains(QStringLiteral("0123abcd")));
    EXPECT_FALSE(controller->activeBanner().has_value());
}

} // namespace
