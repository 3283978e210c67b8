// Steps 6, 7 and 9 and the dialog policy on a real Wine workspace: one copy
// of the template shared by the tests of this binary, which run in order
// (later ones start from what earlier ones installed). Every change is read
// back through the offline registry snapshot, as the inspection reads it.
#include "SetupStepsTestAccess.h"

#include "support/RunTask.h"
#include "support/StandInMSI.h"
#include "support/TestEnginePackage.h"
#include "support/WineSuite.h"

#include "Foundation/InstallMetadata.h"
#include "support/FakeDesktopScale.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace stepstest;
using Component = TestEnginePackage::Component;

namespace {

// Base of both suites in this binary. The static helpers hand each test a fresh engine and read
// results back from disk, so state passes from test to test through the workspace and not through
// an engine object.
class StepsOnWine : public testsupport::WineSuite {
protected:
    // GoogleTest calls this once per suite, so the derived StepNineOnADesktop suite runs it again
    // and gets a new package.
    static void SetUpTestSuite()
    {
        // The lambda puts off reading workspace->root() until prepareSuite calls it.
        prepareSuite([] { package = std::make_unique<TestEnginePackage>(workspace->root()); });
    }
    // Undoes the setup in reverse: the package, which was built on the workspace root, goes before
    // the base class tears down its part.
    static void TearDownTestSuite()
    {
        package.reset();
        WineSuite::TearDownTestSuite();
    }

    // Dereferences package, so it may be called only between SetUpTestSuite and TearDownTestSuite.
    static EngineConfig config() { return package->config(); }
    // An engine on a desktop at `scale` (none: no display); 100 % unless a
    // case says otherwise.
    static SetupEngine engine(std::optional<double> scale = 1.0)
    {
        // Every call builds a new engine. A step that is skipped on a second engine must therefore
        // have recognised the installed state in the workspace, as nothing is remembered in the
        // object.
        SetupEngine setup = engineFor(config(), workspace->logStore());
        setup.desktopScale = std::make_shared<FakeDesktopScale>(scale);
        return setup;
    }
    // Reads the hive files and not a running server, so changes made through Wine have to be
    // flushed to disk before this is called.
    static OfflineRegistrySnapshot snapshot() { return engine().wine.offlineRegistrySnapshot(); }
    static QString prefix() { return workspace->prefixDirectory(); }
    static QString log(const QString &file) { return logText(config(), file); }

    // Runs `wine reg ...` and stops the server so the hives are written.
    static void reg(const QStringList &arguments)
    {
        const ProcessResult result = workspace->runWine(QStringList{QStringLiteral("reg")} + arguments);
        // ASSERT leaves only this helper: on failure the server is not stopped here and the
        // calling test goes on. The tests that depend on the change therefore assert it again
        // through snapshot().
        ASSERT_EQ(result.exitCode, 0) << result.output.toStdString();
        workspace->stopWineserver();
    }

    // A 32-bit MSI that installs one file into Program Files (x86).
    static QString buildMSI(const QTemporaryDir &scratch, const QString &name, const QString &upgradeCode,
                            const QString &componentGuid, const QStringList &folders, const QString &fileName)
    {
        // Each package gets a folder named after it, because the MSI file name below is the same
        // for all of them and two packages in one scratch directory would otherwise collide.
        const QString folder = scratch.filePath(name);
        QDir().mkpath(folder);
        QFile payload(QDir(folder).filePath(fileName));
        if (payload.open(QIODevice::WriteOnly))
            payload.write("stand-in program\n");
        // Closing flushes the payload to disk before the MSI builder reads it by path.
        payload.close();

        // This local hides the fixture's static package of the same name for the rest of the
        // function.
        testsupport::StandInMSI package;
        package.product = name;
        package.upgradeCode = upgradeCode;
        package.componentGuid = componentGuid;
        package.folders = folders;
        package.payload = payload.fileName();
        // EXPECT is used on the build because ASSERT needs a function returning void. A failed
        // build marks the test as failed, but the path is still returned.
        const QString msi = QDir(folder).filePath(QStringLiteral("DLVSetup-1.0.0.msi"));
        EXPECT_TRUE(testsupport::buildStandInMSI(msi, package));
        return msi;
    }

    // One inline static serves both suites. It is null before setup and after teardown.
    static inline std::unique_ptr<TestEnginePackage> package;
};

// The step wrappers reached through SetupEngineStepsTestAccess write to setup.log. Direct calls
// name their own log, mostly app.log, so the two ways of running a step can be checked apart.
const QString kSetupLog = QStringLiteral("setup.log");
const QString kAppLog = QStringLiteral("app.log");

} // namespace

TEST_F(StepsOnWine, LocalSignInStepInstallsThePackageAndIsSkippedOnTheNextRun)
{
    const QDateTime started = QDateTime::currentDateTimeUtc();
    RecordedUpdates first;
    // The steps return false when they had to do work and true when everything was already in
    // place. The tests below all rely on this meaning.
    EXPECT_FALSE(testsupport::runTask(SetupEngineStepsTestAccess::enableLocalSignIn(engine(), started, first.observer())));
    // The list is compared whole, so a missing, extra or reordered message fails the test.
    EXPECT_EQ(first.details(), (QStringList{
                                   QStringLiteral("Preparing background services\u2026"),
                                   QStringLiteral("Installing local sign-in support\u2026"),
                                   QStringLiteral("Configuring updater sign-in\u2026"),
                                   QStringLiteral("Applying sign-in configuration\u2026"),
                                   QStringLiteral("Optimising updater stability\u2026"),
                               }));
    // The loop would pass on an empty list, but the comparison above has already required five
    // updates.
    for (const auto &[id, status] : *first.updates)
        EXPECT_EQ(id, SetupStepID::enableLocalSignIn);

    // On 64-bit Windows system32 holds the 64-bit libraries and syswow64 the 32-bit ones, so the
    // ARM64X build belongs in the first and the i686 build in the second.
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(package->path(Component::localAuthArm64x),
                                              prefix() + QStringLiteral("/drive_c/windows/system32/cvnlocalauth.dll")));
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(package->path(Component::localAuthI686),
                                              prefix() + QStringLiteral("/drive_c/windows/syswow64/cvnlocalauth.dll")));
    // One snapshot serves all the checks below, so they describe the same moment.
    const OfflineRegistrySnapshot after = snapshot();
    EXPECT_TRUE(after.lsaPackageState.hasLocalAuth);
    EXPECT_FALSE(after.lsaPackageState.hasMSV1_0);
    EXPECT_EQ(after.dotNetGcEnvState.dotnetGcConcurrent, QStringLiteral("0"));
    EXPECT_EQ(after.dotNetGcEnvState.complusGcConcurrent, QStringLiteral("0"));
    EXPECT_EQ(after.dotNetGcEnvState.dotnetUseWindowsThreadPool, QStringLiteral("1"));
    // Kept as text because its length marks where the log of the second run begins.
    const QString setupLog = log(kSetupLog);
    EXPECT_TRUE(setupLog.contains(QStringLiteral("LSA subkeys verified: cvnlocalauth=true, MSV1_0=false")));
    EXPECT_TRUE(setupLog.contains(QStringLiteral("Enabled local sign-in (cvnlocalauth) and verified LSA subkeys.")));
    EXPECT_TRUE(setupLog.contains(QStringLiteral("Configured prefix .NET runtime environment")));

    RecordedUpdates second;
    EXPECT_TRUE(testsupport::runTask(SetupEngineStepsTestAccess::enableLocalSignIn(engine(), started, second.observer())));
    EXPECT_TRUE(second.updates->isEmpty());
    // Cuts off what the first run wrote. Without this, the check for the absence of "RUN " would
    // find the commands of the first run.
    const QString tail = log(kSetupLog).mid(setupLog.size());
    EXPECT_TRUE(tail.contains(QStringLiteral("Local sign-in (cvnlocalauth) already installed and verified.")));
    EXPECT_TRUE(tail.contains(QStringLiteral(".NET runtime environment (DOTNET_gcConcurrent=0, COMPlus_gcConcurrent=0, "
                                             "DOTNET_ThreadPool_UseWindowsThreadPool=1) already configured.")));
    EXPECT_FALSE(tail.contains(QStringLiteral("RUN "))) << "a skipped step starts no Wine command";
}

TEST_F(StepsOnWine, AReappearingMsv10KeyIsFoundAndRemovedAgain)
{
    // /f stops reg from asking before it overwrites, as nobody is there to answer.
    reg({QStringLiteral("add"), QStringLiteral("HKLM\\System\\CurrentControlSet\\Control\\Lsa\\MSV1_0"),
         QStringLiteral("/f")});
    // Proves that the key reached the hive file. If it had not, the repair below would have
    // nothing to find and the test would prove nothing.
    ASSERT_TRUE(snapshot().lsaPackageState.hasMSV1_0);

    EXPECT_FALSE(testsupport::runTask(engine().installLocalAuthIfNeeded(kAppLog)));
    EXPECT_TRUE(snapshot().lsaPackageState.isReady());
    EXPECT_TRUE(log(kAppLog).contains(QStringLiteral("Enabled local sign-in (cvnlocalauth) and verified LSA subkeys.")));
    // The second call must return true, which shows that the step accepts its own repair and does
    // not run again at every start.
    EXPECT_TRUE(testsupport::runTask(engine().installLocalAuthIfNeeded(kAppLog)));
}

TEST_F(StepsOnWine, FontsAndFileDialogsStepInstallsBothAndIsSkippedOnTheNextRun)
{
    const QDateTime started = QDateTime::currentDateTimeUtc();
    RecordedUpdates first;
    EXPECT_FALSE(testsupport::runTask(
        SetupEngineStepsTestAccess::configureFontsAndDisplay(engine(), started, first.observer())));
    EXPECT_EQ(first.details(), (QStringList{
                                   QStringLiteral("Installing crisp UI fonts\u2026"),
                                   QStringLiteral("Enabling native HiDPI display scaling\u2026"),
                                   QStringLiteral("Enabling native file dialogs\u2026"),
                               }));

    const QStringList fonts = engine().bundledFontFiles();
    // A fixed count keeps the loop below from passing on an empty or shortened list.
    ASSERT_EQ(fonts.size(), 5);
    for (const QString &font : fonts)
        EXPECT_TRUE(SetupEngine::filesMatchSHA256(
            font, prefix() + QStringLiteral("/drive_c/windows/Fonts/") + QFileInfo(font).fileName()))
            << font.toStdString();
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(package->path(Component::fileDialogArm64x),
                                              prefix() + QStringLiteral("/drive_c/windows/system32/cvnfiledialog.dll")));
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(package->path(Component::fileDialogI686),
                                              prefix() + QStringLiteral("/drive_c/windows/syswow64/cvnfiledialog.dll")));

    const OfflineRegistrySnapshot after = snapshot();
    EXPECT_TRUE(after.displayFontState.isReady());
    // 96 is the value for 100 %: the default engine reports a scale of 1.0, and 96 * 1.0 = 96.
    EXPECT_EQ(after.displayFontState.logPixels, 96);
    EXPECT_EQ(after.nativeFileDialogState,
              (NativeFileDialogState{true, true, true, true}));
    // Looks at the raw text of the machine hive, so the value name and the file name must stand
    // there exactly as written, independent of how the snapshot parses them.
    EXPECT_TRUE(workspace->systemReg().contains("\"CVN Sans UI Semilight (TrueType)\"=\"cvnsansuisl.ttf\""));
    const QString setupLog = log(kSetupLog);
    EXPECT_TRUE(setupLog.contains(QStringLiteral("Installing 5 bundled OFL fonts into %1/drive_c/windows/Fonts...")
                                      .arg(prefix())));
    EXPECT_TRUE(setupLog.contains(QStringLiteral("Display/font registry verified: segoeUI=true, msSansSerif=true, "
                                                 "logPixels=96, setupLogPixels=96, fontSmoothingType=1")));
    EXPECT_TRUE(setupLog.contains(QStringLiteral("Installed OFL fonts and set the display scale (LogPixels=96, grayscale AA).")));
    EXPECT_TRUE(setupLog.contains(QStringLiteral("Native file dialog COM registration verified: open64=true, "
                                                 "save64=true, open32=true, save32=true")));

    // Wine's own font lookup now finds every face under the names that NSP
    // asks for.
    const ProcessResult probe = workspace->runWine(
        {QStringLiteral(FONT_PROBE_EXE), QStringLiteral("Segoe UI"), QStringLiteral("Segoe UI Light"),
         QStringLiteral("Segoe UI Semilight"), QStringLiteral("Segoe UI Semibold"),
         QStringLiteral("Microsoft Sans Serif"), QStringLiteral("MS Shell Dlg 2")});
    ASSERT_EQ(probe.exitCode, 0) << probe.output.toStdString();
    // Windows programs usually end lines with CR LF. With the CR removed, the expected strings
    // that end in a plain newline can match.
    const QString picked = QString(probe.output).remove(QLatin1Char('\r'));
    // The bar or newline at the end closes each name. Without it, "Segoe UI->CVN Sans UI" would
    // also match a line that picked "CVN Sans UI Light". For Semibold the weight after the bar is
    // left open.
    for (const char *line : {"family:CVN Sans UI|400", "family:CVN Sans UI Light|300", "family:CVN Sans UI Semilight|350",
                             "family:CVN Sans UI Semibold|", "Segoe UI->CVN Sans UI\n", "Segoe UI Light->CVN Sans UI Light\n",
                             "Segoe UI Semilight->CVN Sans UI Semilight\n", "Segoe UI Semibold->CVN Sans UI Semibold\n",
                             "Microsoft Sans Serif->CVN Sans UI\n", "MS Shell Dlg 2->CVN Sans UI\n"})
        EXPECT_TRUE(picked.contains(QString::fromUtf8(line))) << line << "\n" << picked.toStdString();
    // The probe started a Wine server. It is stopped so the second run reads hives that are fully
    // written.
    workspace->stopWineserver();

    RecordedUpdates second;
    EXPECT_TRUE(testsupport::runTask(
        SetupEngineStepsTestAccess::configureFontsAndDisplay(engine(), started, second.observer())));
    EXPECT_TRUE(second.updates->isEmpty());
    const QString tail = log(kSetupLog).mid(setupLog.size());
    EXPECT_TRUE(tail.contains(QStringLiteral("Fonts and display settings already installed and verified (LogPixels=96).")));
    EXPECT_TRUE(tail.contains(QStringLiteral("Native file dialogs (cvnfiledialog) already installed and verified.")));
}

TEST_F(StepsOnWine, AChangedFontAndAChangedLogPixelsAreMendedToTheScaleOfSetup)
{
    // Installed first in this case's own workspace, at 100 %, into a log of
    // its own.
    testsupport::runTask(engine().installFontsAndDisplayIfNeeded(QStringLiteral("prepare.log")));
    const QString installed = prefix() + QStringLiteral("/drive_c/windows/Fonts/cvnsansuib.ttf");
    // Appending changes the contents and so the SHA-256, while the file stays in place under its
    // name. A check for mere existence would miss this damage.
    QFile font(installed);
    ASSERT_TRUE(font.open(QIODevice::Append));
    font.write("damaged");
    font.close();
    const QString untouched = prefix() + QStringLiteral("/drive_c/windows/Fonts/cvnsansui.ttf");
    // Taken before the repair, as the baseline that shows whether this file was written again.
    const QDateTime untouchedTime = QFileInfo(untouched).lastModified();
    reg({QStringLiteral("add"), QStringLiteral("HKCU\\Control Panel\\Desktop"), QStringLiteral("/v"),
         QStringLiteral("LogPixels"), QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"),
         QStringLiteral("192"), QStringLiteral("/f")});
    // 192 now stands against the 96 that setup recorded, and this mismatch is what makes the state
    // not ready.
    ASSERT_EQ(snapshot().displayFontState.logPixels, 192);
    ASSERT_FALSE(snapshot().displayFontState.isReady());

    // Mended on a desktop at 200 %: back to what setup chose, not the
    // desktop's scale now.
    const auto desktop = std::make_shared<FakeDesktopScale>(2.0);
    SetupEngine repairing = engine();
    repairing.desktopScale = desktop;
    EXPECT_FALSE(testsupport::runTask(repairing.installFontsAndDisplayIfNeeded(kAppLog)));
    EXPECT_TRUE(SetupEngine::filesMatchSHA256(installed, config().fontsDirectory() + QStringLiteral("/cvnsansuib.ttf")));
    // A font that already matched is not copied again.
    EXPECT_EQ(QFileInfo(untouched).lastModified(), untouchedTime);
    EXPECT_EQ(snapshot().displayFontState.logPixels, 96);
    // The recorded value is enough for a repair, so the desktop is not asked even once.
    EXPECT_EQ(desktop->reads(), 0);
    EXPECT_TRUE(log(kAppLog).contains(QStringLiteral("logPixels=96, setupLogPixels=96, fontSmoothingType=1")));
}

// Step 9 on desktops at 100 %, 125 %, 200 % and without a display, each in a
// workspace of its own: Wine then draws at 96 times the scale, and the
// workspace stays as it was set up when the monitor changes.
struct DisplayScaleCase {
    // Empty means no display, in which case the expected value is that of 100 %.
    std::optional<double> scale;
    // Expected both as the value in force and as the recorded one, for example 96 * 1.25 = 120.
    qint64 logPixels;
    // Another desktop the same workspace is opened on later.
    std::optional<double> laterScale;
};

// The fixture already brings the GoogleTest base class, so only the parameter interface is added.
class StepNineOnADesktop : public StepsOnWine, public ::testing::WithParamInterface<DisplayScaleCase> {};

TEST_P(StepNineOnADesktop, WritesAndRecordsTheDesktopsLogPixelsAndKeepsThemOnAnotherMonitor)
{
    const DisplayScaleCase &c = GetParam();
    const QDateTime started = QDateTime::currentDateTimeUtc();
    RecordedUpdates first;
    // False is expected for every case, which holds only while the workspace has not been through
    // step 9. One left configured by an earlier case would be skipped.
    EXPECT_FALSE(testsupport::runTask(
        SetupEngineStepsTestAccess::configureFontsAndDisplay(engine(c.scale), started, first.observer())));
    const DisplayFontState state = snapshot().displayFontState;
    EXPECT_EQ(state.logPixels, c.logPixels);
    // This is the record that later runs go by, so it has to agree with the value in force from
    // the start.
    EXPECT_EQ(state.setupLogPixels, c.logPixels);
    EXPECT_TRUE(state.isReady());
    // The scale is carried by LogPixels alone, and no RetinaMode entry may appear in the user
    // hive.
    EXPECT_FALSE(workspace->userReg().contains("RetinaMode"));

    // The registry checks show what was stored, while the probe shows the DPI that a program
    // running under Wine is given. For 125 % it must print "dpi:120".
    const ProcessResult probe = workspace->runWine({QStringLiteral(FONT_PROBE_EXE)});
    ASSERT_EQ(probe.exitCode, 0) << probe.output.toStdString();
    EXPECT_TRUE(QString(probe.output).remove(QLatin1Char('\r')).contains(QStringLiteral("dpi:%1\n").arg(c.logPixels)))
        << probe.output.toStdString();
    workspace->stopWineserver();

    // The same workspace seen from another monitor. Set up at 200 % and reopened at 100 %, it must
    // keep 192 and not fall to 96.
    SetupEngine later = engine(c.laterScale);
    const SetupSnapshot inspected = later.inspectOfflineState();
    // The inspection and the step must agree: what is reported as ready here is also skipped
    // below.
    EXPECT_TRUE(inspected.fontsAndDisplayReady);
    EXPECT_EQ(inspected.setupLogPixels, c.logPixels);
    RecordedUpdates second;
    EXPECT_TRUE(testsupport::runTask(
        SetupEngineStepsTestAccess::configureFontsAndDisplay(later, started, second.observer())));
    EXPECT_TRUE(testsupport::runTask(later.installFontsAndDisplayIfNeeded(kAppLog)));
    // Read again after both calls, to show that neither rewrote the value while reporting that it
    // had nothing to do.
    EXPECT_EQ(snapshot().displayFontState.logPixels, c.logPixels);
}

// In each case the later scale would give a different value: 192 instead of 96, 96 instead of 120,
// 96 instead of 192 and 144 instead of 96. A step that followed the current monitor would
// therefore fail all four.
INSTANTIATE_TEST_SUITE_P(Scales, StepNineOnADesktop,
                         ::testing::Values(DisplayScaleCase{1.0, 96, 2.0}, DisplayScaleCase{1.25, 120, 1.0},
                                           DisplayScaleCase{2.0, 192, 1.0},
                                           DisplayScaleCase{std::nullopt, 96, 1.5}));

TEST_F(StepsOnWine, DialogPolicyIsAppliedWhenMissingAndAgainWhenAPartIsRemoved)
{
    // A workspace made by wineboot alone has no policy yet.
    ASSERT_FALSE(snapshot().dialogPolicyState.isConfigured());
    // Relies on no earlier test in this workspace having applied the policy. The assertion above
    // stops the test if one has.
    EXPECT_FALSE(testsupport::runTask(engine().configureDialogSuppressionIfNeeded(kAppLog)));
    EXPECT_TRUE(snapshot().dialogPolicyState.isConfigured());
    EXPECT_TRUE(log(kAppLog).contains(QStringLiteral(
        "Dialog suppression verified: showCrashDialog=0, aeDebugAuto=1, aeDebugDebugger='', mshtmlDisabled=true, "
        "winemenubuilderDisabled=true, winebusSDLDisabled=true")));
    EXPECT_TRUE(testsupport::runTask(engine().configureDialogSuppressionIfNeeded(kAppLog)));
    EXPECT_TRUE(log(kAppLog).contains(QStringLiteral(
        "Wine dialog suppression already configured (ShowCrashDialog=0, AeDebug disabled, Gecko/winemenubuilder "
        "disabled, winebus SDL off).")));

    // Removes a single value and leaves the rest of the policy alone. That must be enough to make
    // the whole count as not configured.
    reg({QStringLiteral("delete"), QStringLiteral("HKCU\\Software\\Wine\\WineDbg"), QStringLiteral("/v"),
         QStringLiteral("ShowCrashDialog"), QStringLiteral("/f")});
    ASSERT_FALSE(snapshot().dialogPolicyState.isConfigured());
    EXPECT_FALSE(testsupport::runTask(engine().configureDialogSuppressionIfNeeded(kAppLog)));
    // Checks the removed value itself and not only the overall verdict.
    EXPECT_EQ(snapshot().dialogPolicyState.showCrashDialog, 0);
}

TEST_F(StepsOnWine, DatalogViewerIsRecordedOnlyOnceItsProgramIsFound)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // Known values that the step has no reason to touch. They show later whether it updates the
    // stored record or replaces it.
    InstallMetadata record;
    record.installerVersion = QStringLiteral("9.9.9");
    record.nspMSIName = QStringLiteral("NSPSetup-9.9.9.msi");
    record.save(config().installMetadataFile());

    // A package that installs something, but not the viewer: nothing is
    // recorded, so the next run tries again.
    const QString elsewhere =
        buildMSI(scratch, QStringLiteral("Not The Viewer"), QStringLiteral("3F1C2B7A-0D4E-4B8C-9A61-5E2F7C3D8B10"),
                 QStringLiteral("6A2D3C8B-1E5F-4C9D-8B72-6F3A8D4E9C21"),
                 {QStringLiteral("Haltech"), QStringLiteral("Elsewhere")}, QStringLiteral("Other.exe"));
    RecordedUpdates first;
    // Only the third path is filled, the one installDLV works from, so no other package is needed
    // here.
    const ExtractedMSIs wrong{QString(), QString(), elsewhere};
    EXPECT_FALSE(testsupport::runTask(
        SetupEngineStepsTestAccess::installDLV(engine(), QDateTime::currentDateTimeUtc(), first.observer(), wrong)));
    EXPECT_EQ(first.details(), QStringList{QStringLiteral("Installing Haltech Datalog Viewer\u2026")});
    // The whole record is compared, so neither the installed flag nor the time may have been
    // written.
    EXPECT_EQ(InstallMetadata::load(config().installMetadataFile()), record);
    EXPECT_FALSE(engine().isDLVInstalled());

    // Its own upgrade code and component GUID make this a separate product to Windows Installer,
    // not an upgrade of the first package. The folder and program names are what differ for the
    // search.
    const QString viewer =
        buildMSI(scratch, QStringLiteral("Datalog Viewer"), QStringLiteral("8B4E5D1C-2F6A-4D0E-9C83-7A4B9E5F0D32"),
                 QStringLiteral("9C5F6E2D-3A7B-4E1F-8D94-8B5C0F6A1E43"),
                 {QStringLiteral("Haltech"), QStringLiteral("Haltech Datalog Viewer")}, QStringLiteral("DataLogViewer.exe"));
    // Starts a second early and gets another second of slack in the comparison below. A stored
    // time cut to whole seconds, such as 12:00:05 for 12:00:05.7, thus still counts as later.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const ExtractedMSIs right{QString(), QString(), viewer};
    EXPECT_FALSE(testsupport::runTask(
        SetupEngineStepsTestAccess::installDLV(engine(), QDateTime::currentDateTimeUtc(), first.observer(), right)));
    const InstallMetadata written = InstallMetadata::load(config().installMetadataFile());
    EXPECT_EQ(written.dlvInstalled, true);
    // Both assertions guard the dereferences that follow: the time may be absent from the record,
    // or present but not parseable.
    ASSERT_TRUE(written.lastUpdatedISO8601);
    const auto time = InstallMetadata::parseTime(*written.lastUpdatedISO8601);
    ASSERT_TRUE(time);
    EXPECT_GE(*time, before.addSecs(-1));
    // The fields saved at the start survive, so the step adds to the record and keeps what other
    // steps wrote.
    EXPECT_EQ(written.installerVersion, record.installerVersion);
    EXPECT_EQ(written.nspMSIName, record.nspMSIName);

    RecordedUpdates again;
    // The same valid MSI is offered again, so the skip comes from finding the program and not from
    // a missing package.
    EXPECT_TRUE(testsupport::runTask(
        SetupEngineStepsTestAccess::installDLV(engine(), QDateTime::currentDateTimeUtc(), again.observer(), right)));
    EXPECT_TRUE(again.updates->isEmpty());
}
