// The self-update controller's rules: when updates are configured, how the
// automatic switches are stored, and how checks, updates and installations
// wait while an NSP session is active.
#include "Foundation/AppSettings.h"
#include "SelfUpdate/AppUpdatePolicy.h"
#include "SelfUpdate/UpdateController.h"
#include "SelfUpdate/UpdaterDelegateBridge.h"
#include "support/InMemoryAppSettings.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

const QString kKey = QStringLiteral("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="); // 32 bytes
const QString kFeed = QStringLiteral("https://127.0.0.1:9/feed.json");
const QString kBundle = QStringLiteral("org.orvane.Orvane");

// Stands in for the real updater: requests are logged in `calls` and do nothing else, while the
// switches are kept in `flags` so that the getters answer with what was last set. A bool is logged
// as a digit, so turning checks off reads "checks 0".
class FakeSelfUpdater final : public SelfUpdater {
public:
    FakeSelfUpdater(UpdaterDelegate &delegate, SelfUpdaterFlags flags)
        : delegate(delegate)
        , flags(flags)
    {
    }
    // Isn't logged in `calls`, so a test can expect an empty list from an updater that has been
    // started.
    void start() override { started = true; }
    void checkForUpdates() override { calls << QStringLiteral("user check"); }
    void checkForUpdatesInBackground() override { calls << QStringLiteral("background check"); }
    bool automaticallyChecksForUpdates() const override { return flags.automaticallyChecks; }
    void setAutomaticallyChecksForUpdates(bool on) override
    {
        flags.automaticallyChecks = on;
        calls << QStringLiteral("checks %1").arg(on);
    }
    bool automaticallyDownloadsUpdates() const override { return flags.automaticallyDownloads; }
    void setAutomaticallyDownloadsUpdates(bool on) override
    {
        flags.automaticallyDownloads = on;
        calls << QStringLiteral("downloads %1").arg(on);
    }
    bool canCheckForUpdates() const override { return canCheck; }
    QCoro::Task<void> installPendingUpdateOnQuit() override { co_return; }
    // The value is stored before the signal goes out, so a receiver that asks `canCheckForUpdates`
    // again already gets the new answer.
    void setCanCheck(bool value)
    {
        canCheck = value;
        Q_EMIT canCheckForUpdatesChanged(value);
    }

    // Kept so that a test can put the updater's questions to the controller's side through
    // `Harness::bridge`.
    UpdaterDelegate &delegate;
    SelfUpdaterFlags flags;
    bool started = false;
    bool canCheck = true;
    QStringList calls;
};

// A controller wired to in-memory settings, a switchable NSP state and the fake updater. Tests
// drive it from both sides: as the app through `controller`, and as the updater through `bridge`.
// Its lambdas hold `this`, so a harness must not be copied or moved.
struct Harness {
    explicit Harness(UpdateBundleInfo bundle = configuredBundle())
        : controller(bundle, defaults, [this] { return nspRunning; },
                     [this](UpdaterDelegate &delegate, SelfUpdaterFlags flags) {
                         auto made = std::make_unique<FakeSelfUpdater>(delegate, flags);
                         // The raw pointer is taken before ownership goes to the controller, and
                         // is good for as long as the controller keeps the updater.
                         updater = made.get();
                         return made;
                     })
    {
        controller.setOnDeferredNotice([this](const QString &text) { banners << text; });
        controller.setOnBeforeRelaunch([this] { events << QStringLiteral("before relaunch"); });
    }

    static UpdateBundleInfo configuredBundle()
    {
        UpdateBundleInfo bundle;
        bundle.bundleIdentifier = kBundle;
        bundle.feedURL = kFeed;
        bundle.publicKey = kKey;
        bundle.shortVersion = QStringLiteral("1.0.0");
        bundle.version = QStringLiteral("7");
        return bundle;
    }

    UpdaterDelegate &bridge() { return updater->delegate; }
    // Writes to the same list as the before-relaunch hook, so a test can check which of the two
    // ran first.
    UpdateInstallHandler handler()
    {
        return [this] { events << QStringLiteral("installed"); };
    }

    InMemoryAppSettings defaults;
    // The controller reads this through a lambda each time it asks. Changing it tells the
    // controller nothing; a test that means the session has ended must also call
    // `handleNSPDidExit`.
    bool nspRunning = false;
    FakeSelfUpdater *updater = nullptr;
    QStringList banners;
    QStringList events;
    // Has to be the last member. Its construction uses `defaults` and may run the factory that
    // sets `updater`; were `updater` declared later, its nullptr initialiser would wipe that
    // pointer. Being last, it is also destroyed before what it refers to.
    UpdateController controller;
};

UpdateItem itemOf(const QString &version)
{
    UpdateItem item;
    item.displayVersion = version;
    return item;
}

} // namespace

TEST(AppUpdatePolicy, PostponesOnlyDuringASessionAndNamesTheVersionAsGiven)
{
    using AppUpdatePolicy::DeferralDecision;
    const QString generic = QStringLiteral("An Orvane update is ready to install. Close Haltech NSP to finish updating.");
    // Without a session the version has no effect. During one, a missing, empty or all-whitespace
    // version gives the generic text, while any other is put in untrimmed: " 1.2.0\n" keeps its
    // space and line break in the message.
    const struct {
        bool running;
        std::optional<QString> version;
        DeferralDecision expected;
    } cases[] = {
        {false, QStringLiteral("1.2.0"), DeferralDecision::proceed()},
        {false, std::nullopt, DeferralDecision::proceed()},
        {true, QStringLiteral("1.2.0"),
         DeferralDecision::postpone(
             QStringLiteral("Orvane 1.2.0 is ready to install. Close Haltech NSP to finish updating."))},
        {true, QStringLiteral(" 1.2.0\n"),
         DeferralDecision::postpone(
             QStringLiteral("Orvane  1.2.0\n is ready to install. Close Haltech NSP to finish updating."))},
        {true, QStringLiteral(" \t\n"), DeferralDecision::postpone(generic)},
        {true, QString(), DeferralDecision::postpone(generic)},
        {true, std::nullopt, DeferralDecision::postpone(generic)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppUpdatePolicy::evaluateInstallOrRelaunch(c.running, c.version), c.expected)
            << c.version.value_or(QStringLiteral("(none)")).toStdString();
}

TEST(UpdateControllerConfiguration, NeedsAKeyOf32BytesAndAnHttpsFeed)
{
    const struct {
        std::optional<QString> feed;
        std::optional<QString> key;
        bool configured;
    } cases[] = {
        {kFeed, kKey, true},
        {kFeed, QStringLiteral("  ") + kKey + QStringLiteral("\n"), true},
        {kFeed, QStringLiteral("   "), false},
        {kFeed, QStringLiteral("REPLACE_WITH_ED25519_KEY"), false},
        {kFeed, QStringLiteral("REPLACE_WITH_") + kKey, false},
        {kFeed, QStringLiteral("c2hvcnQ="), false},                      // 5 bytes
        {kFeed, kKey.left(40) + QStringLiteral("!!!!"), false},           // not base64
        {kFeed, QStringLiteral("AAAA") + kKey, false},                    // 35 bytes
        {QStringLiteral("http://127.0.0.1:9/feed.json"), kKey, false},
        {QStringLiteral("https:///feed.json"), kKey, false},
        {QStringLiteral("feed.json"), kKey, false},
        {std::nullopt, kKey, false},
        {kFeed, std::nullopt, false},
    };
    for (const auto &c : cases) {
        UpdateBundleInfo bundle = Harness::configuredBundle();
        bundle.feedURL = c.feed;
        bundle.publicKey = c.key;
        Harness h(bundle);
        SCOPED_TRACE((c.feed.value_or("(none)") + QStringLiteral(" / ") + c.key.value_or("(none)")).toStdString());
        EXPECT_EQ(h.controller.isConfigured(), c.configured);
        // The updater is created even when the configuration is refused, or this pointer would be
        // null; what is held back is the call to `start`.
        EXPECT_EQ(h.updater->started, c.configured);
    }
}

TEST(UpdateControllerConfiguration, NotConfiguredExplainsItselfAndKeepsTheSwitchesToItself)
{
    UpdateBundleInfo bundle = Harness::configuredBundle();
    // A placeholder key is enough to make the bundle unconfigured. The versions are cleared as
    // well, to reach the fallbacks 0.1.0 and 1 checked below.
    bundle.publicKey = QStringLiteral("REPLACE_WITH_KEY");
    bundle.shortVersion.reset();
    bundle.version.reset();
    Harness h(bundle);
    h.updater->setCanCheck(false);

    // The updater has just said that it can't check, yet the answer stays true: without a
    // configuration the controller doesn't follow it, and a check returns the explaining message.
    EXPECT_TRUE(h.controller.canCheckForUpdates());
    EXPECT_EQ(h.controller.currentVersion(), QStringLiteral("0.1.0"));
    EXPECT_EQ(h.controller.currentBuild(), QStringLiteral("1"));
    EXPECT_EQ(h.controller.checkForUpdates(), UpdateController::kNotConfiguredMessage);
    h.controller.setAutomaticallyChecksForUpdates(false);
    EXPECT_EQ(h.defaults.value(UpdateSettingsKeys::kAutomaticallyChecks), QVariant(false));
    // Covers both the check and the switch above: the new setting was stored, but neither call
    // reached the updater.
    EXPECT_TRUE(h.updater->calls.isEmpty()) << h.updater->calls.join(", ").toStdString();
}

TEST(UpdateControllerSwitches, AutomaticChecksDefaultFromSettingsThenBuildThenOn)
{
    // A stored choice wins over the build's value in both directions, and the build's value wins
    // over the built-in default, which is on.
    const struct {
        std::optional<bool> stored;
        std::optional<bool> build;
        bool expected;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::nullopt, false, false},
        {true, false, true},
        {false, true, false},
    };
    for (const auto &c : cases) {
        UpdateBundleInfo bundle = Harness::configuredBundle();
        bundle.automaticChecks = c.build;
        InMemoryAppSettings defaults;
        // Stored before the controller exists, so that a value read during construction is seen.
        // Harness builds its controller together with its settings and leaves no room for this
        // step, hence the separate set-up.
        if (c.stored)
            defaults.setValue(UpdateSettingsKeys::kAutomaticallyChecks, *c.stored);
        UpdateController controller(bundle, defaults, [] { return false; },
                                    [](UpdaterDelegate &delegate, SelfUpdaterFlags flags) {
                                        return std::make_unique<FakeSelfUpdater>(delegate, flags);
                                    });
        EXPECT_EQ(controller.automaticallyChecksForUpdates(), c.expected);
        // Nothing is stored for downloads in these cases, so they stay off even where checks are
        // on.
        EXPECT_FALSE(controller.automaticallyDownloadsUpdates());
    }
}

TEST(UpdateControllerSwitches, ChecksOffTurnsDownloadsOffAndDownloadsNeedChecks)
{
    Harness h;
    // Accepted because checks are on by default when neither the settings nor the build says
    // otherwise.
    h.controller.setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(h.controller.automaticallyDownloadsUpdates());

    // One call changes two switches: downloads depend on checks, so both are stored as off and
    // both are passed to the updater.
    h.controller.setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(h.controller.automaticallyDownloadsUpdates());
    EXPECT_EQ(h.defaults.value(UpdateSettingsKeys::kAutomaticallyChecks), QVariant(false));
    EXPECT_EQ(h.defaults.value(UpdateSettingsKeys::kAutomaticallyDownloads), QVariant(false));

    // With checks off the request is turned into false, not dropped: false is stored again and the
    // updater is told once more.
    h.controller.setAutomaticallyDownloadsUpdates(true);
    EXPECT_FALSE(h.controller.automaticallyDownloadsUpdates());
    EXPECT_EQ(h.defaults.value(UpdateSettingsKeys::kAutomaticallyDownloads), QVariant(false));
    // The order matters: checks go off before downloads. The last "downloads 0" comes from the
    // request to turn them on.
    EXPECT_EQ(h.updater->calls, (QStringList{QStringLiteral("downloads 1"), QStringLiteral("checks 0"),
                                             QStringLiteral("downloads 0"), QStringLiteral("downloads 0")}));
}

TEST(UpdateControllerSwitches, CanCheckFollowsTheUpdater)
{
    Harness h;
    EXPECT_TRUE(h.controller.canCheckForUpdates());
    // This bundle is configured, so here the updater's answer does count, unlike in the
    // unconfigured case above.
    h.updater->setCanCheck(false);
    EXPECT_FALSE(h.controller.canCheckForUpdates());
}

TEST(UpdateControllerDuringSession, TheUsersCheckIsRefusedWithTheBannersTextAndTheUpdaterIsNotAsked)
{
    Harness h;
    h.nspRunning = true;
    // During a session the refusal comes back as the return value. It is also kept as the notice,
    // and the check is remembered for later.
    const auto message = h.controller.checkForUpdates();
    EXPECT_EQ(message, UpdateController::kNSPRunningCheckMessage);
    EXPECT_EQ(h.controller.deferredNotice(), message);
    EXPECT_TRUE(h.banners.isEmpty()) << "the caller shows the returned text; the hook would show it twice";
    EXPECT_TRUE(h.controller.hasDeferredUpdateCheck());
    EXPECT_TRUE(h.updater->calls.isEmpty());

    // No exit is reported here. The next check that goes through clears the remembered one and its
    // notice by itself.
    h.nspRunning = false;
    EXPECT_EQ(h.controller.checkForUpdates(), std::nullopt);
    EXPECT_FALSE(h.controller.hasDeferredUpdateCheck());
    EXPECT_EQ(h.controller.deferredNotice(), std::nullopt);
    EXPECT_EQ(h.updater->calls, QStringList{QStringLiteral("user check")});
}

TEST(UpdateControllerDuringSession, TheUpdatersOwnChecksAndFindsAreRefusedWithCodes1001And1002)
{
    // Both kinds are refused and leave a notice, but the banner hook is called just for a check
    // the user asked for; a background refusal stays quiet.
    const struct {
        UpdateCheckKind kind;
        bool banner;
    } kinds[] = {{UpdateCheckKind::background, false}, {UpdateCheckKind::userInitiated, true}};
    for (const auto &k : kinds) {
        Harness h;
        h.nspRunning = true;
        try {
            // The bridge refuses by throwing, so reaching the next line means that the check was
            // allowed.
            h.bridge().mayPerformUpdateCheck(k.kind);
            ADD_FAILURE() << "the check went ahead";
        } catch (const UpdaterRefusal &refusal) {
            EXPECT_EQ(refusal.code(), 1001);
            EXPECT_EQ(refusal.domain(), kBundle + QStringLiteral(".updater"));
            EXPECT_EQ(refusal.userMessage(), UpdateController::kNSPRunningCheckMessage);
        }
        EXPECT_TRUE(h.controller.hasDeferredUpdateCheck());
        EXPECT_EQ(h.controller.deferredNotice(), UpdateController::kNSPRunningCheckMessage);
        EXPECT_EQ(h.banners.size(), k.banner ? 1 : 0);

        const QString postponed =
            QStringLiteral("Orvane 1.3.0 is ready to install. Close Haltech NSP to finish updating.");
        try {
            h.bridge().shouldProceedWithUpdate(itemOf(QStringLiteral("1.3.0")), k.kind);
            ADD_FAILURE() << "the update went ahead";
        } catch (const UpdaterRefusal &refusal) {
            EXPECT_EQ(refusal.code(), 1002);
            EXPECT_EQ(refusal.userMessage(), postponed);
        }
        // The later refusal replaces the text of the earlier one, while banners add up: one for
        // the check and one for the update make 2 for a user's check.
        EXPECT_EQ(h.controller.deferredNotice(), postponed);
        EXPECT_EQ(h.banners.size(), k.banner ? 2 : 0);
        // Refusing a found update hands over no install handler, so there is nothing to install
        // later.
        EXPECT_FALSE(h.controller.hasDeferredInstall());
    }
    Harness idle;
    EXPECT_NO_THROW(idle.bridge().mayPerformUpdateCheck(UpdateCheckKind::background));
    EXPECT_NO_THROW(idle.bridge().shouldProceedWithUpdate(itemOf(QStringLiteral("1.3.0")), UpdateCheckKind::background));
}

TEST(UpdateControllerDuringSession, APostponedInstallWaitsForTheExitAndTheUser)
{
    Harness h;
    h.nspRunning = true;
    // True tells the updater to hold the relaunch; the controller keeps the handler and the
    // version until the user asks for the install.
    EXPECT_TRUE(h.bridge().shouldPostponeRelaunchForUpdate(itemOf(QStringLiteral("1.3.0")), h.handler()));
    const QString waiting = QStringLiteral("Orvane 1.3.0 is ready to install. Close Haltech NSP to finish updating.");
    EXPECT_TRUE(h.controller.hasDeferredInstall());
    EXPECT_EQ(h.controller.deferredInstallVersion(), QStringLiteral("1.3.0"));
    EXPECT_EQ(h.banners, QStringList{waiting});

    // Asking too early returns the waiting text and keeps the handler, so the same install can
    // still go ahead after the session.
    EXPECT_EQ(h.controller.installDeferredUpdateNow(), waiting);
    EXPECT_EQ(h.banners.size(), 1) << "the refused install's text is the caller's to show";
    EXPECT_TRUE(h.events.isEmpty());

    h.nspRunning = false;
    // The exit changes the announcement but doesn't run the handler; installing still takes a
    // request from the user.
    h.controller.handleNSPDidExit();
    EXPECT_EQ(h.banners.last(), QStringLiteral("Orvane 1.3.0 is ready to install now that Haltech NSP has closed."));
    EXPECT_TRUE(h.events.isEmpty());

    EXPECT_EQ(h.controller.installDeferredUpdateNow(), std::nullopt);
    // The hook has to run before the handler, as it is the app's chance to act before the
    // relaunch.
    EXPECT_EQ(h.events, (QStringList{QStringLiteral("before relaunch"), QStringLiteral("installed")}));
    EXPECT_FALSE(h.controller.hasDeferredInstall());
    EXPECT_EQ(h.controller.deferredInstallVersion(), std::nullopt);
    EXPECT_EQ(h.controller.deferredNotice(), std::nullopt);

    // The handler is given up once used: a repeated request reports no error and adds no event, so
    // nothing is installed twice.
    EXPECT_EQ(h.controller.installDeferredUpdateNow(), std::nullopt);
    EXPECT_EQ(h.events.size(), 2);
}

TEST(UpdateControllerDuringSession, AWhitespaceVersionGetsTheGenericTextButTheAnnouncementKeepsIt)
{
    Harness h;
    h.nspRunning = true;
    // Install on quit is the other way to a deferred install and leaves the same kind of notice as
    // a postponed relaunch.
    EXPECT_TRUE(h.bridge().willInstallUpdateOnQuit(itemOf(QStringLiteral("  ")), h.handler()));
    EXPECT_EQ(h.controller.deferredNotice(),
              QStringLiteral("An Orvane update is ready to install. Close Haltech NSP to finish updating."));
    h.nspRunning = false;
    h.controller.handleNSPDidExit();
    // The announcement puts the version in as it is: its two spaces between the two of the
    // sentence make four.
    EXPECT_EQ(h.controller.deferredNotice(),
              QStringLiteral("Orvane    is ready to install now that Haltech NSP has closed."));
}

TEST(UpdateControllerDuringSession, ADeferredCheckRunsAfterTheExitOnlyWithAutomaticChecksOn)
{
    for (const bool automatic : {true, false}) {
        Harness h;
        h.controller.setAutomaticallyChecksForUpdates(automatic);
        // Setting the switch has itself logged "checks 1" or "checks 0", which would spoil the
        // comparison at the end.
        h.updater->calls.clear();
        h.nspRunning = true;
        h.controller.checkForUpdates();
        // An exit reported while NSP is still seen running is ignored, and the remembered check
        // stays.
        h.controller.handleNSPDidExit();
        EXPECT_TRUE(h.controller.hasDeferredUpdateCheck()) << "NSP still runs";

        h.nspRunning = false;
        // The remembered check and its notice are cleared in both cases. With automatic checks on
        // it runs as a background check, though the user had asked for it; with them off it is
        // dropped.
        h.controller.handleNSPDidExit();
        EXPECT_FALSE(h.controller.hasDeferredUpdateCheck());
        EXPECT_EQ(h.controller.deferredNotice(), std::nullopt);
        EXPECT_EQ(h.updater->calls,
                  automatic ? QStringList{QStringLiteral("background check")} : QStringList{});
    }
}

TEST(UpdateControllerDuringSession, OutsideASessionNothingIsPostponed)
{
    Harness h;
    // False leaves the relaunch to the updater: the controller neither keeps nor runs the handler,
    // which is why "installed" is missing from the events below.
    EXPECT_FALSE(h.bridge().shouldPostponeRelaunchForUpdate(itemOf(QStringLiteral("1.3.0")), h.handler()));
    EXPECT_FALSE(h.controller.hasDeferredInstall());
    // The before-relaunch hook also runs when the updater relaunches on its own, not just for a
    // deferred install.
    h.bridge().willRelaunchApplication();
    EXPECT_EQ(h.events, QStringList{QStringLiteral("before relaunch")});
}

TEST(UpdaterDelegateBridge, WithoutAnOwnerEveryAnswerIsTheDefault)
{
    // With no owner set, nothing is refused or postponed: the checks don't throw, both install
    // questions get false, and the handlers passed along are left alone.
    UpdaterDelegateBridge bridge;
    bool ran = false;
    EXPECT_NO_THROW(bridge.mayPerformUpdateCheck(UpdateCheckKind::userInitiated));
    EXPECT_NO_THROW(bridge.shouldProceedWithUpdate(itemOf(QStringLiteral("9.0")), UpdateCheckKind::userInitiated));
    EXPECT_FALSE(bridge.shouldPostponeRelaunchForUpdate(itemOf(QStringLiteral("9.0")), [&] { ran = true; }));
    EXPECT_FALSE(bridge.willInstallUpdateOnQuit(itemOf(QStringLiteral("9.0")), [&] { ran = true; }));
    bridge.willRelaunchApplication();
    EXPECT_FALSE(ran);
}
