// The background work: the gates, the keep-ready and power settings, the six
// hour schedule on virtual time, the updater's events and the pre-warm's
// start, completion and cancel.

#include "ControllerFixture.h"

#include "Foundation/InstallMetadata.h"
#include "Platform/LinuxAppSettings.h"
#include "support/ReadOnlyFolder.h"

#include <QDir>

#include <QSignalSpy>

namespace {

using namespace std::chrono_literals;

// Each test runs a controller against the fixture's fakes and a clock that moves only when a test
// advances it. makeReady() gives the common starting point, after which a test changes one
// condition through the probe, runs an operation, settles, and reads the fakes and the published
// state.
class ControllerBackground : public ControllerFixture {
public:
    // A finished workspace with every engine file: the ready screen.
    AppController &makeReady()
    {
        // The engine files, the snapshot and the record are laid down before make(), because the
        // checks after it expect the ready screen at once, without a settle() in between.
        provideEngineFiles();
        setSnapshot(completeSnapshot());
        // The record's folder, as a finished setup leaves it.
        writeInstallMetadata("{}");
        make();
        EXPECT_EQ(controller->screen(), Screen::ready);
        EXPECT_TRUE(controller->engineReady());
        return *controller;
    }
    // The settle after the advance lets whatever woke up run to its end, so a caller can check the
    // fakes straight away. A loop that goes back to sleep during that settle counts its next sleep
    // from the advanced time, which is why tests step through long waits in several passes.
    void pass(Clock::Duration duration)
    {
        clock->advance(duration);
        settle();
    }
    // The fake wall time, which stands still between passes. Tests can therefore compare stored
    // dates for equality instead of allowing a margin.
    QDateTime now() const { return clock->wallNow(); }
    // Decodes the record from disk, so it sees what was really written and not what the controller
    // holds in memory. After makeReady() the file holds an empty object, which is why tests
    // compare with a default InstallMetadata to show that nothing was added.
    std::optional<InstallMetadata> savedRecord() const
    {
        return InstallMetadata::decode(TempDir::readFile(config->installMetadataFile()));
    }
    // Empty when no banner is up, so a test can compare text and presence in one step.
    std::optional<QString> bannerText() const
    {
        return controller->activeBanner() ? std::optional(controller->activeBanner()->message) : std::nullopt;
    }
};

// One more controller with fakes of its own, for the cases of a table.
class Rig : public ControllerBackground {
public:
    using ControllerFixture::announcements;
    using ControllerFixture::appLogContains;
    using ControllerFixture::config;
    using ControllerFixture::session;
    using ControllerFixture::settings;
    using ControllerFixture::setSnapshot;
    using ControllerFixture::runNSPSession;
    using ControllerFixture::writeInstallMetadata;
    // This accessor and those below give the tables' lambdas, which are not members of the
    // fixture, a public way to the rig's fakes, controller and probe.
    FakeBackgroundUpdater &updaterFake() { return *updater; }
    FakeFirmwarePrewarm &prewarmFake() { return *prewarm; }
    AppController &controllerRef() { return *controller; }
    AppControllerProbe probeRef() { return probe(); }
    // testing::Test leaves TestBody pure virtual, so a rig can only be created as a local object
    // with this empty body. GoogleTest does not run such an object, so it calls neither SetUp nor
    // TearDown on it.
    void TestBody() override {}
};

// One condition that can hold background work back. The name is also the key by which an operation
// lists the gate, so the two spellings have to match exactly; close puts a ready controller into
// the state in which the gate fails.
struct Gate {
    const char *name;
    std::function<void(AppControllerProbe &, AppController &)> close;
};

const std::vector<Gate> &allGates()
{
    // Static, because the gate test keeps pointers to the elements and the name of each is read
    // while its case runs.
    static const std::vector<Gate> gates = {
        {"keep-ready off", [](AppControllerProbe &p, AppController &) { p.setKeepHaltechUpdatesReady(false); }},
        {"setup screen", [](AppControllerProbe &p, AppController &) { p.setScreen(Screen::setup); }},
        {"engine not ready", [](AppControllerProbe &p, AppController &) { p.setEngineReady(false); }},
        {"workspace update", [](AppControllerProbe &p, AppController &) { p.setIsRepairingLocalAuth(true); }},
        {"pre-warm running",
         [](AppControllerProbe &, AppController &c) {
             c.setFirmwarePrewarmState(FirmwarePrewarmState::Running{true, 3, 1, false, 10});
         }},
        {"reset", [](AppControllerProbe &p, AppController &) { p.setIsResetting(true); }},
        {"setting up", [](AppControllerProbe &p, AppController &) { p.setIsSettingUp(true); }},
        {"NSP session", [](AppControllerProbe &p, AppController &) { p.setIsNSPRunning(true); }},
    };
    return gates;
}

// An operation with the gates that must silence it. The list works both ways: a gate that is not
// on it must leave the operation working, so adding a gate to the controller without listing it
// here fails the test as well.
struct GatedOperation {
    const char *name;
    QStringList gates;
    std::function<void(AppControllerProbe &)> run;
    // The operation's effect, seen on the fakes and the published state.
    std::function<bool(Rig &)> acted;
};

// Runs each of the five operations once with everything open and once with each of the eight gates
// closed, 45 rigs in all. The open case shows that the operation's effect can be seen at all;
// without it a silenced operation and a broken one would look alike.
TEST_F(ControllerBackground, EachFailingGateSilencesItsOperation)
{
    const std::vector<GatedOperation> operations = {
        {"start the updater",
         {"keep-ready off", "setup screen", "engine not ready", "workspace update", "pre-warm running", "reset",
          "setting up", "NSP session"},
         [](AppControllerProbe &p) { p.startBackgroundUpdaterIfEnabled(true); },
         [](Rig &g) {
             // Either trace counts as a start, so silence means that neither the keep-alive nor
             // the schedule came up.
             return g.updaterFake().keepAliveStarts > 0 || g.probeRef().hasUpdateSchedule();
         }},
        {"start the pre-warm",
         {"setup screen", "engine not ready", "NSP session", "pre-warm running", "workspace update", "reset",
          "setting up"},
         [](AppControllerProbe &p) { p.startFirmwarePrewarm(false); },
         [](Rig &g) { return !g.prewarmFake().calls.empty(); }},
        {"scheduled check",
         {"setup screen", "engine not ready", "workspace update", "pre-warm running", "reset", "setting up",
          "keep-ready off"},
         [](AppControllerProbe &p) { p.triggerScheduledCheckIfAllowed(); },
         [](Rig &g) {
             // A sync is not the only effect: a check that stops at a hold changes the published
             // state without running one. Comparing with the idle state that has no date catches
             // both.
             return g.updaterFake().syncRuns > 0
                    || g.controllerRef().haltechDataState() != HaltechDataState::idle(std::nullopt);
         }},
        {"reschedule", {"keep-ready off", "setup screen", "engine not ready"},
         [](AppControllerProbe &p) { p.reschedulePeriodicChecks(); },
         [](Rig &g) { return g.probeRef().hasUpdateSchedule(); }},
        {"power rule", {"keep-ready off", "NSP session"},
         [](AppControllerProbe &p) {
             // The probe only sets the two values here; the evaluation after them applies the
             // rule, so both must be in place before it is called.
             p.setUpdatesOnlyOnPower(true);
             p.setCurrentPowerSource(PowerSource::battery);
             p.evaluatePowerPolicyChange();
         },
         [](Rig &g) {
             return g.controllerRef().haltechDataState().is<HaltechDataState::PausedOnBattery>();
         }},
    };
    for (const GatedOperation &operation : operations) {
        // The null entry is the case with no gate closed, and every use of the pointer below
        // allows for it.
        std::vector<const Gate *> cases{nullptr};
        for (const Gate &gate : allGates())
            cases.push_back(&gate);
        for (const Gate *gate : cases) {
            SCOPED_TRACE(std::string(operation.name) + " / " + (gate ? gate->name : "all open"));
            // A new rig for each case, since counters on the fakes, a running schedule or a closed
            // gate left by one case would decide the next.
            Rig fresh;
            fresh.makeReady();
            AppControllerProbe p = fresh.probeRef();
            if (gate)
                gate->close(p, fresh.controllerRef());
            operation.run(p);
            // The surrounding fixture's settle() is enough for the work of the rig too.
            settle();
            // A scheduled check in an NSP session is past its gates: it marks the data deferred.
            const bool silenced = gate && operation.gates.contains(QLatin1String(gate->name));
            // An equality and not a one-sided check: it fails when a listed gate lets the
            // operation through and also when an unlisted gate blocks it.
            EXPECT_EQ(operation.acted(fresh), !silenced);
        }
    }
}

// The same sequence runs with and without the tool, so the first round proves that each step
// really would start something and the second that the missing tool is what prevents it.
TEST_F(ControllerBackground, WithoutTheUpdaterToolNothingIsCheckedOrKeptAliveAndTheRestStays)
{
    // Every way a check or the keep-alive starts, once with the tool and
    // once without it.
    for (const bool tool : {true, false}) {
        SCOPED_TRACE(tool ? "with the tool" : "without the tool");
        Rig fresh;
        // Set before makeReady(), so the controller never sees the other answer.
        fresh.updaterFake().updaterTool = tool;
        AppController &c = fresh.makeReady();
        AppControllerProbe p = fresh.probeRef();
        EXPECT_EQ(c.hasUpdaterTool(), tool);
        EXPECT_EQ(c.canCheckHaltechDataNow(), tool);

        c.onAppear();
        settle();
        // With no check on record the loop sleeps its minimum of 60 s, so 61 s carries it past its
        // first wake-up.
        fresh.pass(61s);
        p.setUpdatesOnlyOnPower(true);
        p.handlePowerSourceChange(PowerSource::battery);
        settle();
        // Copied here because plugging in, the next step, ends the pause and the state could no
        // longer be read afterwards.
        const HaltechDataState onBattery = c.haltechDataState();
        p.handlePowerSourceChange(PowerSource::ac);
        fresh.prewarmFake().result = FirmwarePrewarmState::Completed{412, 95};
        p.startFirmwarePrewarm(true);
        settle();
        // Off and on again: the off must reach the updater's stop, and the on is one more chance
        // for a check or a keep-alive to start without the tool.
        c.setKeepHaltechUpdatesReady(false);
        settle();
        c.setKeepHaltechUpdatesReady(true);
        settle();

        // Lower bounds with the tool, as several of the steps above can start a check; exact zeros
        // without it, as not one of them may.
        if (tool) {
            EXPECT_GE(fresh.updaterFake().keepAliveStarts, 1);
            EXPECT_GE(fresh.updaterFake().syncRuns, 1);
            EXPECT_TRUE(p.hasUpdateSchedule());
            EXPECT_EQ(onBattery, HaltechDataState::PausedOnBattery{std::nullopt});
        } else {
            EXPECT_EQ(fresh.updaterFake().keepAliveStarts, 0);
            EXPECT_EQ(fresh.updaterFake().syncRuns, 0);
            EXPECT_FALSE(p.hasUpdateSchedule());
            EXPECT_EQ(onBattery, HaltechDataState::idle(std::nullopt));
            EXPECT_EQ(c.haltechDataState(), HaltechDataState::idle(std::nullopt));
            EXPECT_TRUE(fresh.appLogContains(QStringLiteral("Haltech data updates are not available: this "
                                                            "installation has no updater tool (")
                                             + fresh.config->updaterCLIExecutable() + QLatin1Char(')')));
        }
        // The rest is the same either way: the pre-warm, its notice, the setting and the launcher.
        EXPECT_EQ(fresh.prewarmFake().calls.size(), 1u);
        // The 95 seconds of the completed run appear as one minute and 35 seconds.
        EXPECT_EQ(fresh.bannerText(), QStringLiteral("Firmware library ready (412 definitions in 1m 35s)."));
        EXPECT_EQ(fresh.settings->value(AppSettingsKeys::kKeepHaltechUpdatesReady), QVariant(true));
        // The first true is there before the switch is touched; the false and the second true come
        // from turning it off and on. The launcher is told even when there is no updater tool.
        EXPECT_EQ(fresh.session->keepPrefixAlive, (std::vector<bool>{true, false, true}));
        EXPECT_EQ(fresh.updaterFake().stopAllCalls.size(), 1u);
    }
}

// Takes the check's decisions one at a time: a hold for NSP or battery shows a state and runs no
// sync, a recent check leaves everything as it was, and a due check runs exactly one sync.
TEST_F(ControllerBackground, AScheduledCheckDefersForNSPPausesOnBatteryAndWaitsForTheInterval)
{
    struct Case {
        const char *name;
        std::function<void(AppControllerProbe &)> arrange;
        // Age of the last check, counted back from the rig's clock. Empty means no check on
        // record, and a negative age puts the stamp ahead of the clock: -7200 is two hours in the
        // future.
        std::optional<qint64> lastCheckAgeSeconds;
        HaltechDataState expected;
        int syncs;
    };
    // Taken from this fixture's clock but compared with a state built in a rig. The two agree
    // because the clocks start at the same time and the case's age is the same 3600 seconds.
    const QDateTime hourAgo = clock->wallNow().addSecs(-3600);
    // The interval is inclusive: an age of 21,600 s, exactly six hours, is already due, while 3600
    // s is not. On battery the check stops only if the only-on-power setting is on as well;
    // battery alone still gives one sync.
    const std::vector<Case> cases = {
        {"NSP open", [](AppControllerProbe &p) { p.setIsNSPRunning(true); }, 3600,
         HaltechDataState::DeferredForNSP{hourAgo}, 0},
        {"battery, only on power",
         [](AppControllerProbe &p) {
             p.setCurrentPowerSource(PowerSource::battery);
             p.setUpdatesOnlyOnPower(true);
         },
         std::nullopt, HaltechDataState::PausedOnBattery{std::nullopt}, 0},
        {"battery, any power", [](AppControllerProbe &p) { p.setCurrentPowerSource(PowerSource::battery); },
         std::nullopt, HaltechDataState::idle(std::nullopt), 1},
        {"checked an hour ago", [](AppControllerProbe &) {}, 3600, HaltechDataState::idle(std::nullopt), 0},
        {"checked six hours ago", [](AppControllerProbe &) {}, 21'600, HaltechDataState::idle(std::nullopt), 1},
        // A clock set back: the stamp lies ahead, and checks go on.
        {"checked in the future", [](AppControllerProbe &) {}, -7200, HaltechDataState::idle(std::nullopt), 1},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Rig fresh;
        fresh.makeReady();
        AppControllerProbe p = fresh.probeRef();
        // Starts from idle with no date even where a stamp is set next, so the expected states
        // show that a check which is not due leaves the published state untouched.
        p.setHaltechDataState(HaltechDataState::idle(std::nullopt));
        if (item.lastCheckAgeSeconds)
            p.setLastHaltechDataCheck(fresh.now().addSecs(-*item.lastCheckAgeSeconds));
        item.arrange(p);
        p.triggerScheduledCheckIfAllowed();
        settle();
        EXPECT_EQ(fresh.controllerRef().haltechDataState(), item.expected)
            << debugText(fresh.controllerRef().haltechDataState()).toStdString();
        EXPECT_EQ(fresh.updaterFake().syncRuns, item.syncs);
    }
}

// The sleep is 21,600 s less the age of the last check, raised to 60 s if less remains. An age of
// 7200 leaves 14,400; an age of 21,570 leaves 30, which becomes 60. A stamp an hour ahead would
// give 25,200 by the same sum, but it is treated as no check at all and also gives 60.
TEST_F(ControllerBackground, TheLoopSleepsTheRestOfSixHoursButAtLeastAMinute)
{
    struct Case {
        const char *name;
        std::optional<qint64> lastCheckAgeSeconds;
        qint64 sleepSeconds;
    };
    const std::vector<Case> cases = {
        {"no check on record", std::nullopt, 60},
        {"5 h 59 min 30 s old", 21'570, 60},
        {"2 h old", 7200, 14'400},
        {"stamp an hour ahead", -3600, 60},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Rig fresh;
        fresh.makeReady();
        AppControllerProbe p = fresh.probeRef();
        if (item.lastCheckAgeSeconds)
            p.setLastHaltechDataCheck(fresh.now().addSecs(-*item.lastCheckAgeSeconds));
        p.reschedulePeriodicChecks();
        // The loop has to be asleep before the clock moves, or its sleep would be counted from the
        // advanced time and the deadlines below would be off.
        settle();
        // Stops one second short and expects nothing, then adds that second and expects the sync.
        // Together the two steps pin the sleep to the second; one long pass would also accept a
        // loop that wakes too early.
        fresh.pass(std::chrono::seconds(item.sleepSeconds) - 1s);
        EXPECT_EQ(fresh.updaterFake().syncRuns, 0);
        fresh.pass(1s);
        EXPECT_EQ(fresh.updaterFake().syncRuns, 1);
    }
}

TEST_F(ControllerBackground, KeepReadyOnStartsTheUpdaterAndChecksEveryMinuteUntilACheckCompletes)
{
    // Stored before the controller is made, so that it starts switched off and the later call is a
    // real change.
    settings->setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false);
    makeReady();
    // Gives the record a field that has nothing to do with checks, to see below that saving a
    // check date keeps it.
    writeInstallMetadata(R"({"installerVersion": "1.2.3"})");
    controller->setKeepHaltechUpdatesReady(true);
    settle();
    EXPECT_EQ(settings->boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false), true);
    EXPECT_EQ(session->keepPrefixAlive, std::vector<bool>{true});
    EXPECT_EQ(updater->keepAliveStarts, 1);
    // Turning the switch on checks at once when no check is on record. The fake's sync reports no
    // completed check, so the date stays empty and each further minute finds the check due again.
    EXPECT_EQ(updater->syncRuns, 1);
    pass(60s);
    EXPECT_EQ(updater->syncRuns, 2);
    pass(60s);
    EXPECT_EQ(updater->syncRuns, 3);

    BackgroundUpdaterEvent done;
    done.isKeepAliveRunning = true;
    done.updaterServiceState = UpdaterServiceState::running;
    done.dataState = HaltechDataState::upToDate(now());
    // This date, and not the up-to-date state beside it, is what the controller stores as the last
    // check and what moves the loop from minutes to hours.
    done.completedCheckDate = now();
    updater->sendEventFromWorker(done);
    settle();
    EXPECT_EQ(controller->lastHaltechDataCheck(), done.completedCheckDate);
    const std::optional<InstallMetadata> record = savedRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->lastHaltechDataCheckISO8601, InstallMetadata::formatTime(*done.completedCheckDate));
    // The record is updated, not replaced: the version written before is still there beside the
    // new date.
    EXPECT_EQ(record->installerVersion, QStringLiteral("1.2.3"));

    // The pass already asleep wakes and finds nothing due; the next waits out the six hours.
    pass(60s);
    // Counted from the completed check, the passes end at 60 s, 18,060 s and 21,660 s. The first
    // two lie below the 21,600 s interval, so the count stays at three, and the last one crosses
    // it.
    pass(5h);
    EXPECT_EQ(updater->syncRuns, 3);
    pass(1h);
    EXPECT_EQ(updater->syncRuns, 4);
}

// A setting takes effect only once it is stored. Each switch is turned away from its stored value
// while the file cannot be written, and must then show the old value, warn, and leave the updater,
// the launcher and the adapter alone.
TEST_F(ControllerBackground, ASettingTheDiskCannotTakeWarnsAndKeepsItsStoredValue)
{
    // A folder that holds only the settings file, so that making it read-only does not touch the
    // log and the record, which are still written.
    const QString folder = root.filePath(QStringLiteral("config"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // A store on a real file, put in place before makeReady() so that the controller uses it from
    // the start.
    settingsStore = std::make_shared<LinuxAppSettings>(folder + QStringLiteral("/Orvane.conf"));
    makeReady();
    struct Case {
        const char *name;
        std::function<void(AppController &)> toggle;
        std::function<bool(const AppController &)> shown;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"keep updates ready", [](AppController &c) { c.setKeepHaltechUpdatesReady(false); },
         [](const AppController &c) { return c.keepHaltechUpdatesReady(); }, true},
        {"only on power", [](AppController &c) { c.setUpdatesOnlyOnPower(true); },
         [](const AppController &c) { return c.updatesOnlyOnPower(); }, false},
        {"always expose the adapter", [](AppController &c) { c.setWiFiAlwaysExposeAdapter(true); },
         [](const AppController &c) { return c.wifiAlwaysExposeAdapter(); }, false},
    };
    // Counted after the controller is made, because making it may already sync the file; only a
    // further sync would come from the switches.
    const int stateFileSyncs = wifi->stateFileSyncs;
    {
        // Read-only for this block only; the guard's end makes the folder writable again for the
        // last part of the test.
        const ReadOnlyFolder readOnly(folder);
        // If the folder still took writes, the cases below would fail for the wrong reason, so the
        // test ends here.
        ASSERT_FALSE(readOnly.writable());
        for (const Case &item : cases) {
            SCOPED_TRACE(item.name);
            // Clears the previous case's warning, which has the same text and would otherwise pass
            // for this one's.
            controller->dismissNotice();
            item.toggle(*controller);
            settle();
            EXPECT_EQ(item.shown(*controller), item.stored);
            ASSERT_TRUE(controller->activeBanner().has_value());
            EXPECT_EQ(*controller->activeBanner(),
                      (BannerNotice{AppSettings::kNotSavedMessage, BannerNoticeKind::warning}));
        }
    }
    // Nothing acted on the change that was not kept.
    EXPECT_TRUE(updater->stopAllCalls.empty());
    EXPECT_TRUE(session->keepPrefixAlive.empty());
    EXPECT_FALSE(wifi->alwaysExpose);
    EXPECT_EQ(wifi->stateFileSyncs, stateFileSyncs);
    EXPECT_TRUE(appLogContains(QStringLiteral("Could not save the setting Orvane.keepHaltechUpdatesReady")));

    // With the disk writable again the same switch is saved.
    controller->setKeepHaltechUpdatesReady(false);
    settle();
    EXPECT_FALSE(controller->keepHaltechUpdatesReady());
    // Opens the file anew with a default of true, so the false can only have been read from disk.
    EXPECT_FALSE(LinuxAppSettings(folder + QStringLiteral("/Orvane.conf"))
                     .boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, true));
}

// While NSP runs, the switch stores its value and passes it on, but starts no keep-alive and no
// schedule. Setting the same value a second time is no change, so the launcher hears of it once.
TEST_F(ControllerBackground, KeepReadyOnWhileNSPRunsOnlyStoresItAndTellsTheLauncher)
{
    settings->setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false);
    makeReady();
    probe().setIsNSPRunning(true);
    controller->setKeepHaltechUpdatesReady(true);
    settle();
    EXPECT_TRUE(controller->keepHaltechUpdatesReady());
    EXPECT_EQ(session->keepPrefixAlive, std::vector<bool>{true});
    EXPECT_EQ(updater->keepAliveStarts, 0);
    EXPECT_FALSE(probe().hasUpdateSchedule());
    controller->setKeepHaltechUpdatesReady(true);
    EXPECT_EQ(session->keepPrefixAlive.size(), 1u);
}

// Switching off always stops the updater; what depends on NSP is the flag handed to that stop.
// With NSP open it is false and the service stays shown as running, and with NSP closed it is
// true.
TEST_F(ControllerBackground, KeepReadyOffStopsTheUpdaterAndKeepsTheWineserverOnlyForNSP)
{
    struct Case {
        const char *name;
        bool nspRunning;
        bool updaterInstalled;
        bool expectedKill;
        UpdaterServiceState expectedUpdater;
    };
    const std::vector<Case> cases = {
        {"NSP running", true, true, false, UpdaterServiceState::running},
        {"NSP closed", false, true, true, UpdaterServiceState::stopped},
        {"NSP closed, no updater", false, false, true, UpdaterServiceState::notInstalled},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Rig fresh;
        fresh.makeReady();
        // Changed only after makeReady(), which needs the complete snapshot. Whether the service
        // then ends as stopped or as not installed follows from this later snapshot.
        SetupSnapshot found = completeSnapshot();
        found.updaterInstalled = item.updaterInstalled;
        fresh.setSnapshot(found);
        AppControllerProbe p = fresh.probeRef();
        // Sets up a schedule and a running keep-alive first, so that their absence afterwards is
        // the switch's doing.
        p.reschedulePeriodicChecks();
        p.setIsKeepAliveRunning(true);
        p.setUpdaterState(UpdaterServiceState::running);
        p.setIsNSPRunning(item.nspRunning);
        fresh.controllerRef().setKeepHaltechUpdatesReady(false);
        // Checked before settle(): the schedule is gone when the call returns, while the updater's
        // stop is still finishing.
        EXPECT_FALSE(p.hasUpdateSchedule());
        settle();
        EXPECT_EQ(fresh.updaterFake().stopAllCalls, std::vector<bool>{item.expectedKill});
        EXPECT_FALSE(fresh.controllerRef().isKeepAliveRunning());
        EXPECT_EQ(fresh.controllerRef().updaterState(), item.expectedUpdater);
        EXPECT_FALSE(fresh.controllerRef().keepHaltechUpdatesReady());
        EXPECT_EQ(fresh.settings->value(AppSettingsKeys::kKeepHaltechUpdatesReady), QVariant(false));
        EXPECT_EQ(fresh.session->keepPrefixAlive, std::vector<bool>{false});
    }
}

// A pause, a running check, a download and a starting service mean nothing once the updates are
// off, so they fall back to idle. Results and the deferral for NSP stay on show.
TEST_F(ControllerBackground, KeepReadyOffEndsOnlyTheStatesOfWorkUnderWay)
{
    const QDateTime last = clock->wallNow().addSecs(-600);
    struct Case {
        HaltechDataState before;
        bool becomesIdle;
    };
    const std::vector<Case> cases = {
        {HaltechDataState::PausedOnBattery{last}, true},
        {HaltechDataState::checking(40), true},
        {HaltechDataState::Downloading{50, 3, 9, QStringLiteral("firmware"), 120}, true},
        {HaltechDataState::startingService(), true},
        {HaltechDataState::upToDate(last), false},
        {HaltechDataState::UpdatesAvailable{false, true, last}, false},
        {HaltechDataState::DeferredForNSP{last}, false},
        {HaltechDataState::error(QStringLiteral("Sync failed."), last), false},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(debugText(item.before).toStdString());
        Rig fresh;
        fresh.makeReady();
        AppControllerProbe p = fresh.probeRef();
        // A running check or download carries no date, so the one in the idle state that replaces
        // it has to come from here.
        p.setLastHaltechDataCheck(last);
        p.setHaltechDataState(item.before);
        fresh.controllerRef().setKeepHaltechUpdatesReady(false);
        settle();
        EXPECT_EQ(fresh.controllerRef().haltechDataState(),
                  item.becomesIdle ? HaltechDataState::idle(last) : item.before);
    }
}

// Unplugging shows the pause and aborts a sync if one runs; plugging in shows the last result
// again and checks only if one is due. Ages of 3600 and 25,200 s fall on either side of the 21,600
// s interval, and no record counts as due.
TEST_F(ControllerBackground, UnpluggingPausesAndAbortsASyncAndPluggingInResumes)
{
    struct Case {
        const char *name;
        std::optional<qint64> lastCheckAgeSeconds;
        bool syncRunning;
        int syncsAfterPlugIn;
    };
    const std::vector<Case> cases = {
        {"downloading, no check on record", std::nullopt, true, 1},
        {"downloading, checked an hour ago", 3600, true, 0},
        {"idle, checked seven hours ago", 25'200, false, 1},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Rig fresh;
        fresh.makeReady();
        AppControllerProbe p = fresh.probeRef();
        std::optional<QDateTime> last;
        if (item.lastCheckAgeSeconds)
            last = fresh.now().addSecs(-*item.lastCheckAgeSeconds);
        p.setLastHaltechDataCheck(last);
        if (last)
            fresh.updaterFake().lastResult = HaltechDataState::UpdatesAvailable{true, false, *last};
        p.setUpdatesOnlyOnPower(true);
        // Makes the fake count as busy with a sync, which is the condition for an abort.
        fresh.updaterFake().syncActive = item.syncRunning;
        if (item.syncRunning)
            p.setHaltechDataState(HaltechDataState::Downloading{20, 1, 5, std::nullopt, std::nullopt});

        p.handlePowerSourceChange(PowerSource::battery);
        settle();
        const HaltechDataState paused = HaltechDataState::PausedOnBattery{last};
        // The abort is given the pause as the state to end in, with the date of the last check.
        // When nothing is running the list must be empty: the pause is shown without an abort.
        EXPECT_EQ(fresh.updaterFake().abortReasons,
                  item.syncRunning ? std::vector<std::optional<HaltechDataState>>{paused}
                                   : std::vector<std::optional<HaltechDataState>>{});
        EXPECT_EQ(fresh.controllerRef().haltechDataState(), paused);

        p.handlePowerSourceChange(PowerSource::ac);
        settle();
        EXPECT_EQ(fresh.controllerRef().haltechDataState(), fresh.updaterFake().lastResult);
        EXPECT_EQ(fresh.updaterFake().syncRuns, item.syncsAfterPlugIn);
    }
}

// A hold for NSP or for battery power shows no result of its own: leaving
// it, the row says again what the last check found, whatever that was.
TEST_F(ControllerBackground, LeavingAHoldRestoresTheLastResult)
{
    // A check an hour ago (every rig's clock starts at the same time): none is due.
    const QDateTime last = now().addSecs(-3600);
    // Includes an idle state without a date although a last check is set below. It has to come
    // back as it was, which shows that the row is restored from the stored result and not rebuilt
    // from the date.
    const std::vector<HaltechDataState> results = {
        HaltechDataState::UpdatesAvailable{false, true, last},
        HaltechDataState::UpdatesAvailable{true, true, last},
        HaltechDataState::upToDate(last),
        HaltechDataState::error(QStringLiteral("Sync failed."), last),
        HaltechDataState::idle(last),
        HaltechDataState::idle(std::nullopt),
    };
    // A way into a hold and out of it, with the state shown in between. Checking that state
    // matters, because a hold that never took effect would also leave the old result on show.
    struct WayOut {
        const char *name;
        std::function<void(Rig &)> hold;
        std::function<void(Rig &)> leave;
        HaltechDataState held;
    };
    const std::vector<WayOut> waysOut = {
        {"NSP's session ends",
         [](Rig &g) { g.runNSPSession(); },
         [](Rig &g) {
             SessionStateEvent closed;
             closed.updaterState = UpdaterServiceState::stopped;
             g.session->sendStateFromWorker(closed);
             // The session's end takes several steps, so this waits for the flag itself. A failure
             // here leaves only the lambda; the checks of the case still run.
             ASSERT_TRUE(spinUntil([&g] { return !g.controllerRef().isNSPRunning(); }));
         },
         HaltechDataState::DeferredForNSP{last}},
        {"the charger is plugged in",
         [](Rig &g) {
             g.probeRef().setUpdatesOnlyOnPower(true);
             g.probeRef().handlePowerSourceChange(PowerSource::battery);
         },
         [](Rig &g) { g.probeRef().handlePowerSourceChange(PowerSource::ac); },
         HaltechDataState::PausedOnBattery{last}},
    };
    for (const WayOut &wayOut : waysOut) {
        for (const HaltechDataState &result : results) {
            SCOPED_TRACE(std::string(wayOut.name) + ", after " + debugText(result).toStdString());
            Rig fresh;
            fresh.makeReady();
            AppControllerProbe p = fresh.probeRef();
            p.setLastHaltechDataCheck(last);
            // The result is set on the updater, where it is looked up again after the hold, and
            // then on the controller, where it is shown before it.
            fresh.updaterFake().lastResult = result;
            p.setHaltechDataState(result);

            wayOut.hold(fresh);
            settle();
            EXPECT_EQ(fresh.controllerRef().haltechDataState(), wayOut.held);
            wayOut.leave(fresh);
            settle();
            EXPECT_EQ(fresh.controllerRef().haltechDataState(), result);
        }
    }
}

// The manager reports the hold an abort left it in until its next check,
// and an abort's report may land after the hold ended: a hold that no
// longer holds is never shown again.
TEST_F(ControllerBackground, AHoldReportedAfterItWasLiftedIsNotShown)
{
    // Neither NSP nor battery power holds this controller back, so each hold reported below is
    // already out of date when it arrives.
    makeReady();
    const QDateTime last = now().addSecs(-600);
    updater->lastResult = HaltechDataState::UpdatesAvailable{false, true, last};
    // Starting the updater gives the fake the callback through which its events reach the
    // controller; the assertion below makes sure that it is there.
    probe().startBackgroundUpdaterIfEnabled(false);
    settle();
    ASSERT_TRUE(updater->onEvent);
    const std::vector<HaltechDataState> holds = {HaltechDataState::DeferredForNSP{last},
                                                 HaltechDataState::PausedOnBattery{last}};
    for (const HaltechDataState &hold : holds) {
        SCOPED_TRACE(debugText(hold).toStdString());
        BackgroundUpdaterEvent event;
        event.dataState = hold;
        updater->sendEventFromWorker(event);
        settle();
        // The stale hold is replaced by the updater's last result, not merely dropped.
        EXPECT_EQ(controller->haltechDataState(), updater->lastResult);
    }
    // On battery with only-on-power, the pause holds and shows.
    probe().setUpdatesOnlyOnPower(true);
    // The counterpart to the loop: the same pause is accepted once its condition is true, so the
    // filter looks at the present power source and setting and not at the kind of state.
    probe().setCurrentPowerSource(PowerSource::battery);
    BackgroundUpdaterEvent paused;
    paused.dataState = HaltechDataState::PausedOnBattery{last};
    updater->sendEventFromWorker(paused);
    settle();
    EXPECT_EQ(controller->haltechDataState(), paused.dataState);
}

TEST_F(ControllerBackground, TheOnlyOnPowerSettingIsStoredAndAppliedAtOnce)
{
    makeReady();
    // Set through the probe, which does not apply the rule, so the pause below comes from the
    // setting alone.
    probe().setCurrentPowerSource(PowerSource::battery);
    controller->setUpdatesOnlyOnPower(true);
    settle();
    EXPECT_EQ(settings->value(AppSettingsKeys::kUpdatesOnlyOnPower), QVariant(true));
    EXPECT_EQ(controller->haltechDataState(), HaltechDataState::PausedOnBattery{std::nullopt});
    controller->setUpdatesOnlyOnPower(false);
    settle();
    EXPECT_EQ(settings->value(AppSettingsKeys::kUpdatesOnlyOnPower), QVariant(false));
    EXPECT_EQ(controller->haltechDataState(), HaltechDataState::idle(std::nullopt));
    // Lifting the rule on battery starts the due check.
    EXPECT_EQ(updater->syncRuns, 1);
    // Without the rule every report may start a due check.
    probe().handlePowerSourceChange(PowerSource::battery);
    probe().handlePowerSourceChange(PowerSource::ac);
    settle();
    EXPECT_EQ(updater->syncRuns, 3);
}

// Events are sent from a worker and take effect after a settle. An unknown service state means no
// news, so the state shown before, starting, stays; the rest of the event is applied all the same.
TEST_F(ControllerBackground, AnEventIsAppliedOnTheMainThreadAndAnUnknownServiceStateIsIgnored)
{
    struct Case {
        UpdaterServiceState reported;
        UpdaterServiceState shown;
    };
    const std::vector<Case> cases = {
        {UpdaterServiceState::unknown, UpdaterServiceState::starting},
        {UpdaterServiceState::failed, UpdaterServiceState::failed},
        {UpdaterServiceState::running, UpdaterServiceState::running},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(rawValue(item.reported).toStdString());
        Rig fresh;
        fresh.makeReady();
        fresh.probeRef().setUpdaterState(UpdaterServiceState::starting);
        // Asked for first, so that the event arrives as a report on a check the controller itself
        // started.
        fresh.controllerRef().checkHaltechDataNow();
        BackgroundUpdaterEvent event;
        event.isKeepAliveRunning = true;
        event.updaterServiceState = item.reported;
        event.dataState = HaltechDataState::checking(12);
        fresh.updaterFake().sendEventFromWorker(event);
        settle();
        EXPECT_TRUE(fresh.controllerRef().isKeepAliveRunning());
        EXPECT_EQ(fresh.controllerRef().updaterState(), item.shown);
        EXPECT_EQ(fresh.controllerRef().haltechDataState(), HaltechDataState::checking(12));
        // The event names no completed check, so nothing is written to the record.
        EXPECT_EQ(fresh.savedRecord(), InstallMetadata());
    }
}

// A finished check that brought new support data starts one pre-warm, unless one is already
// running or NSP is open. It counts as the first run exactly when no earlier pre-warm is on
// record.
TEST_F(ControllerBackground, NewSupportDataStartsAPreWarmOnlyWhenAllowed)
{
    struct Case {
        const char *name;
        std::function<void(AppControllerProbe &, AppController &)> arrange;
        std::optional<bool> expectedFirstRun; // empty: no pre-warm
    };
    const std::vector<Case> cases = {
        {"never pre-warmed", [](AppControllerProbe &, AppController &) {}, true},
        {"pre-warmed before",
         [](AppControllerProbe &p, AppController &) {
             p.setLastFirmwarePrewarm(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
         },
         false},
        {"pre-warm running",
         [](AppControllerProbe &, AppController &c) {
             c.setFirmwarePrewarmState(FirmwarePrewarmState::Running{false, 1, 1, false, 4});
         },
         std::nullopt},
        {"NSP open", [](AppControllerProbe &p, AppController &) { p.setIsNSPRunning(true); }, std::nullopt},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Rig fresh;
        fresh.makeReady();
        AppControllerProbe p = fresh.probeRef();
        item.arrange(p, fresh.controllerRef());
        fresh.controllerRef().checkHaltechDataNow();
        BackgroundUpdaterEvent event;
        event.dataState = HaltechDataState::upToDate(fresh.now());
        event.completedCheckDate = fresh.now();
        event.didDownloadSupportUpdates = true;
        fresh.updaterFake().sendEventFromWorker(event);
        settle();
        const std::vector<FakeFirmwarePrewarm::Call> &calls = fresh.prewarmFake().calls;
        // Ends the test on a wrong count before the first call is read, since that vector may be
        // empty.
        ASSERT_EQ(calls.size(), item.expectedFirstRun ? 1u : 0u);
        if (item.expectedFirstRun) {
            EXPECT_EQ(calls[0].isFirstRun, *item.expectedFirstRun);
        }
    }
}

TEST_F(ControllerBackground, ACompletedPreWarmIsRecordedAnnouncedAndThenIdle)
{
    for (const bool keepReady : {true, false}) {
        SCOPED_TRACE(keepReady ? "keep-ready" : "keep-ready off");
        Rig fresh;
        fresh.makeReady();
        AppController &c = fresh.controllerRef();
        // Set through the probe, so the switch itself neither starts nor stops the updater, and
        // the count at the end belongs to the pre-warm alone.
        fresh.probeRef().setKeepHaltechUpdatesReady(keepReady);
        fresh.writeInstallMetadata(R"({"installerVersion": "1.2.3"})");
        fresh.prewarmFake().reports = {FirmwarePrewarmState::Running{true, 200, 30, false, 40},
                                       FirmwarePrewarmState::Completed{412, 95}};
        fresh.prewarmFake().result = FirmwarePrewarmState::Completed{412, 95};
        // Collects each published state, because the completed one is followed by idle within the
        // same settle and could not be seen by reading the controller afterwards.
        std::vector<FirmwarePrewarmState> published;
        QObject::connect(&c, &AppController::firmwarePrewarmStateChanged,
                         [&] { published.push_back(c.firmwarePrewarmState()); });

        fresh.probeRef().startFirmwarePrewarm(true);
        settle();
        ASSERT_EQ(fresh.prewarmFake().calls.size(), 1u);
        EXPECT_TRUE(fresh.prewarmFake().calls[0].isFirstRun);
        EXPECT_EQ(fresh.prewarmFake().calls[0].durations, (std::vector<double>{25, 20, 180, 1200, 2}));
        // The run's own reports arrive after its end and change nothing.
        EXPECT_EQ(published, (std::vector<FirmwarePrewarmState>{FirmwarePrewarmState::Completed{412, 95},
                                                                 FirmwarePrewarmState()}));
        EXPECT_EQ(c.lastFirmwarePrewarm(), fresh.now());
        const std::optional<InstallMetadata> record = fresh.savedRecord();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->lastFirmwarePrewarmISO8601, InstallMetadata::formatTime(fresh.now()));
        EXPECT_EQ(record->installerVersion, QStringLiteral("1.2.3"));
        EXPECT_EQ(fresh.bannerText(), QStringLiteral("Firmware library ready (412 definitions in 1m 35s)."));
        EXPECT_EQ(c.activeBanner()->kind, BannerNoticeKind::info);
        // A finished pre-warm hands over to the keep-alive again, but only while the updates are
        // to be kept ready.
        EXPECT_EQ(fresh.updaterFake().keepAliveStarts, keepReady ? 1 : 0);
    }
}

// Only a completed run is recorded and announced. Other ends stay visible in place of idle, with
// no date, no record and no banner.
TEST_F(ControllerBackground, AStalledOrFailedPreWarmStaysShownAndWritesNothing)
{
    const std::vector<FirmwarePrewarmState> outcomes = {
        FirmwarePrewarmState::Stalled{120, 40, QStringLiteral("no progress for 180 s")},
        FirmwarePrewarmState::Failed{QStringLiteral("NSP is not installed yet.")},
    };
    for (const FirmwarePrewarmState &outcome : outcomes) {
        SCOPED_TRACE(debugText(outcome).toStdString());
        Rig fresh;
        fresh.makeReady();
        fresh.prewarmFake().result = outcome;
        fresh.probeRef().startFirmwarePrewarm(false);
        settle();
        EXPECT_EQ(fresh.controllerRef().firmwarePrewarmState(), outcome);
        EXPECT_FALSE(fresh.controllerRef().lastFirmwarePrewarm().has_value());
        EXPECT_EQ(fresh.savedRecord(), InstallMetadata());
        EXPECT_FALSE(fresh.controllerRef().activeBanner().has_value());
        // The updates are kept ready in this rig, so the zero shows that only a completed pre-warm
        // goes on to the keep-alive.
        EXPECT_EQ(fresh.updaterFake().keepAliveStarts, 0);
    }
}

// A cancel and the run's own end can land in either order, and the state must be idle after both.
// If the run completed, it is recorded in either order; the message about skipping is spoken only
// if the cancel lands first.
TEST_F(ControllerBackground, ACancelEndsIdleWhicheverOfItAndTheRunsEndLandsFirst)
{
    const QString skipped =
        QStringLiteral("Skipped firmware library preparation. NSP will build it when you open New Map.");
    const QString ready = QStringLiteral("Firmware library ready (300 definitions in 50s).");
    struct Case {
        const char *name;
        FirmwarePrewarmState result;
        // The run ends before the cancel's own end lands.
        bool runEndsFirst;
        // In the order spoken. A run that completes after the cancel landed gives both sentences,
        // the skip first.
        QStringList spoken;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"cancelled run", FirmwarePrewarmState(), false, {skipped}, false},
        {"stalled as the cancel came", FirmwarePrewarmState::Stalled{3, 1, QStringLiteral("stuck")}, false,
         {skipped}, false},
        {"completed after the cancel landed", FirmwarePrewarmState::Completed{300, 50}, false, {skipped, ready},
         true},
        {"completed before the cancel landed", FirmwarePrewarmState::Completed{300, 50}, true, {ready}, true},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Rig fresh;
        fresh.makeReady();
        FakeFirmwarePrewarm &fake = fresh.prewarmFake();
        fake.reports = {FirmwarePrewarmState::Running{false, 3, 1, false, 2}};
        fake.result = item.result;
        // Keeps the run going until the cancel has been asked for. Only the case that ends the run
        // first opens this gate by hand; in the others the run ends through the cancel.
        fake.runGate = std::make_shared<FakeGate>();
        if (item.runEndsFirst)
            fake.cancelGate = std::make_shared<FakeGate>();
        fresh.probeRef().startFirmwarePrewarm(false);
        settle();
        ASSERT_TRUE(fresh.controllerRef().firmwarePrewarmState().is<FirmwarePrewarmState::Running>());

        fresh.controllerRef().cancelFirmwarePrewarm();
        if (item.runEndsFirst) {
            // The order is made step by step: the cancel gets as far as its own gate, the run ends
            // and its end is handled, and only then may the cancel finish. Without the settle
            // between the two gates, both ends would be waiting together and the order would be
            // left open.
            settle();
            fake.runGate->open();
            settle();
            fake.cancelGate->open();
        }
        settle();
        EXPECT_EQ(fake.cancels, 1);
        EXPECT_EQ(fresh.controllerRef().firmwarePrewarmState(), FirmwarePrewarmState());
        EXPECT_EQ(fresh.announcements, item.spoken);
        EXPECT_EQ(fresh.controllerRef().lastFirmwarePrewarm().has_value(), item.recorded);
        // makeReady() has written a record, so there is one to read even in the cases that add
        // nothing to it.
        EXPECT_EQ(fresh.savedRecord()->lastFirmwarePrewarmISO8601.has_value(), item.recorded);
    }
}

TEST_F(ControllerBackground, ReportsAfterTheControllerIsGoneAreDropped)
{
    makeReady();
    probe().startBackgroundUpdaterIfEnabled(false);
    // Holds the pre-warm open beyond the controller's life, so that its result comes back with
    // nobody left to take it.
    prewarm->runGate = std::make_shared<FakeGate>();
    prewarm->result = FirmwarePrewarmState::Completed{5, 30};
    probe().startFirmwarePrewarm(true);
    settle();
    ASSERT_TRUE(updater->onEvent);
    // The fakes belong to the fixture and outlive the controller, so they can still report to it.
    controller.reset();

    BackgroundUpdaterEvent event;
    event.dataState = HaltechDataState::upToDate(now());
    event.completedCheckDate = now();
    // With a completed check and new support data, this event would write a date and start a
    // second pre-warm if anything still handled it.
    event.didDownloadSupportUpdates = true;
    updater->sendEventFromWorker(event);
    prewarm->runGate->open();
    settle();
    EXPECT_EQ(savedRecord(), InstallMetadata());
    // The one call is the pre-warm started before the controller went.
    EXPECT_EQ(prewarm->calls.size(), 1u);
    // The check loop wakes once more, finds the controller gone and ends.
    pass(60s);
    // No sleeper is left, so the loop has ended and does not merely wait for its next turn.
    EXPECT_EQ(clock->pendingSleepers(), 0);
    EXPECT_EQ(updater->syncRuns, 0);
}

} // namespace
