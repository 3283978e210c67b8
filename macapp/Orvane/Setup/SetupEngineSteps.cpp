// Steps 6 to 9 of the setup, the "...IfNeeded" operations that setup and the
// repair share, the disk checks behind them and the file helpers.
//
// Every operation first checks the disk (digests of shipped files against
// installed copies, the offline registry snapshot) and changes nothing when
// its work is already there. Hashing, copying and reading the registry files
// run on the thread pool so the event loop keeps turning.
#include "Setup/SetupEngine.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/FileDigest.h"
#include "Foundation/FileOperations.h"
#include "Foundation/InstallMetadata.h"
#include "Foundation/LogStore.h"
#include "Foundation/DesktopTexts.h"
#include "Foundation/FileOperations.h"
#include "Setup/LocalSignInCheck.h"
#include "WiFi/WiFiShimInstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// These paths are relative to the prefix and are joined to it where they are used. In a 64-bit
// Windows layout system32 holds the 64-bit DLLs and syswow64 the 32-bit ones, so the native build
// belongs in the first and the i686 build in the second.
const QString kSystem32 = QStringLiteral("drive_c/windows/system32");
const QString kSysWow64 = QStringLiteral("drive_c/windows/syswow64");
const QString kFontsFolder = QStringLiteral("drive_c/windows/Fonts");
const QString kLocalAuthDLL = QStringLiteral("cvnlocalauth.dll");
const QString kFileDialogDLL = QStringLiteral("cvnfiledialog.dll");
const QString kShimFileName = QStringLiteral("FTD2XX.dll");
const QString kDatalogViewerProgram = QStringLiteral("DataLogViewer.exe");
const QString kSetupLog = QStringLiteral("setup.log");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Keeps an absent value apart from a zero in the log: no value reads "nil", a stored 0 reads "0".
QString numberOrNil(const std::optional<qint64> &value)
{
    return value ? QString::number(*value) : QStringLiteral("nil");
}

// An empty string stays empty here and only an absent one becomes "nil", so the two can be told
// apart in messages.
QString textOrNil(const std::optional<QString> &value)
{
    return value ? *value : QStringLiteral("nil");
}

// The callback may be empty; the detail text is then dropped.
void sendDetail(const SetupEngine::DetailCallback &onDetail, const QString &detail)
{
    if (onDetail)
        onDetail(detail);
}

// The text after the last dot of a file name; a name that starts with its
// only dot has none.
QString pathExtension(const QString &fileName)
{
    // "Arial.ttf" has its dot at 5 and gives "ttf"; ".ttf" has it at 0 and a name without a dot
    // gives -1, so both return an empty string.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? fileName.mid(dot + 1) : QString();
}

// Every entry of a folder, hidden ones included; empty when it cannot be
// listed.
QStringList folderEntries(const QString &folder)
{
    // NoDotAndDotDot keeps "." and ".." out; without it a caller that walks the entries would also
    // visit the folder itself and its parent.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// Judges by the names directly inside the folder and does not descend into subfolders. The name is
// lowercased first so that "VIEWER.EXE" counts too, and a folder that does not exist gives false.
bool holdsProgramFile(const QString &folder)
{
    const QStringList entries = folderEntries(folder);
    return std::any_of(entries.cbegin(), entries.cend(), [](const QString &name) {
        return name.toLower().endsWith(QLatin1String(".exe"));
    });
}

// Windows' own LogPixels at 100 %, and the most Wine's settings offer (500 %).
constexpr qint64 kBaseLogPixels = 96;
// Five times the base: 96 * 5 = 480.
constexpr qint64 kMaxLogPixels = 480;

// The LogPixels step 9 gives the workspace: the one it was set up with, so
// that a repair keeps the size NSP was first drawn at whatever monitor is
// attached now; else (a new workspace, or one of an earlier version that
// recorded none) the desktop's scale now.
qint64 workspaceLogPixels(const SetupEngine &engine, const DisplayFontState &state, const QString &logFile)
{
    // A recorded value counts only within 96 to 480, both ends included. A recorded 72, for
    // instance, is treated like no record and the desktop is asked instead.
    const std::optional<qint64> recorded = state.setupLogPixels;
    if (recorded && *recorded >= kBaseLogPixels && *recorded <= kMaxLogPixels) {
        engine.logStore->log(
            QStringLiteral("Display scale: LogPixels=%1, as recorded when the workspace was set up.").arg(*recorded),
            logFile);
        return *recorded;
    }
    // The reader itself may be null. That case and a reader that finds no display both end as an
    // empty reading, so one branch below handles them with the base value.
    const std::optional<DesktopScaleReading> desktop =
        engine.desktopScale ? engine.desktopScale->read() : std::nullopt;
    if (!desktop) {
        engine.logStore->log(QStringLiteral("Display scale: LogPixels=%1, no display to take the scale from.")
                                 .arg(kBaseLogPixels),
                             logFile);
        return kBaseLogPixels;
    }
    // The conversion also clamps, so the desktop path cannot return a value outside the range
    // demanded of a recorded one. A scale of 2 gives 192.
    const qint64 logPixels = SetupEngine::logPixelsForDesktopScale(desktop->scale);
    engine.logStore->log(QStringLiteral("Display scale: LogPixels=%1 for the desktop's scale %2 (%3).")
                             .arg(QString::number(logPixels), QString::number(desktop->scale), desktop->source),
                         logFile);
    return logPixels;
}

// Runs one of the engine's const disk checks on the thread pool. The check is passed as a member
// pointer, so the DLL, font, shim and viewer checks can share this wrapper as long as they take no
// arguments and return bool.
QCoro::Task<bool> checkOffThread(SetupEngine engine, bool (SetupEngine::*check)() const)
{
    // The work owns its own engine, moved in from the by-value parameter, so the pool thread does
    // not depend on an object the caller might destroy while the check runs.
    auto work = [engine = std::move(engine), check] { return (engine.*check)(); };
    auto task = runInBackground<bool>(std::move(work));
    co_return co_await std::move(task);
}

// Stops the workspace's wineserver and waits for it to go. A wait that
// fails is passed over (the runner already forces a server down that
// outlives the limit); cancellation is not.
QCoro::Task<void> stopWineserver(WineRunner wine, QString logFile, CancellationToken cancel)
{
    // The kill comes before the wait: waiting first would last until the workspace's programs
    // ended by themselves. An error from the kill is not caught here and reaches the caller,
    // unlike one from the wait.
    auto kill = wine.killWineserver(logFile, cancel);
    co_await std::move(kill);
    try {
        auto wait = wine.waitForWineserver(WineRunner::kWineserverSettleTimeoutSeconds, logFile, cancel);
        co_await std::move(wait);
    } catch (const CancelledError &) {
        // This handler has to stand before the general one, which would otherwise log a
        // cancellation as an ignored wait error if the type derives from std::exception, and the
        // setup would carry on.
        throw;
    } catch (const std::exception &error) {
        wine.logStore()->log(QStringLiteral("wineserver -w failed (ignored): ") + QString::fromUtf8(error.what()),
                             logFile);
    }
}

// Copies both builds of a Windows-side DLL into system32 and syswow64; the
// second copy is not tried after a failed first one.
void installDLLPair(const QString &prefix, const QString &fileName, const QString &nativeBuild,
                    const QString &i686Build)
{
    // The destination comes first and the source second in replaceFile. Swapping the two builds
    // would leave 64-bit programs looking at a 32-bit DLL and the other way round.
    SetupEngine::replaceFile(joinPath(joinPath(prefix, kSystem32), fileName), nativeBuild);
    SetupEngine::replaceFile(joinPath(joinPath(prefix, kSysWow64), fileName), i686Build);
}

QCoro::Task<void> installDLLPairOffThread(QString prefix, QString fileName, QString nativeBuild, QString i686Build)
{
    // The strings are captured by value because the work runs on another thread. The returned true
    // carries no meaning: it only gives the bool task a result, and the awaiting code discards it.
    auto work = [=] {
        installDLLPair(prefix, fileName, nativeBuild, i686Build);
        return true;
    };
    auto task = runInBackground<bool>(std::move(work));
    co_await std::move(task);
}

// Copies every font whose installed copy is missing or differs; the fonts
// before a failed copy stay installed.
void copyChangedFonts(const QStringList &fonts, const QString &fontsFolder)
{
    // The folder is created up front so that the copies below have somewhere to go.
    createDirectories(fontsFolder);
    for (const QString &source : fonts) {
        const QString target = joinPath(fontsFolder, QFileInfo(source).fileName());
        // Only two existing files with equal digests are skipped. If either is missing or cannot
        // be hashed, control falls through to the copy, so doubt leads to a fresh copy rather than
        // to a stale font being kept.
        if (QFileInfo::exists(source) && QFileInfo::exists(target)) {
            const auto sourceDigest = SetupEngine::sha256Hex(source);
            const auto targetDigest = SetupEngine::sha256Hex(target);
            if (sourceDigest && targetDigest && *sourceDigest == *targetDigest)
                continue;
        }
        SetupEngine::replaceFile(target, source);
    }
}

QCoro::Task<void> copyChangedFontsOffThread(QStringList fonts, QString fontsFolder)
{
    // The lists are moved into the work, which then owns them for as long as the thread needs
    // them. As with the DLL copy, the returned true is only a placeholder.
    auto work = [fonts = std::move(fonts), fontsFolder = std::move(fontsFolder)] {
        copyChangedFonts(fonts, fontsFolder);
        return true;
    };
    auto task = runInBackground<bool>(std::move(work));
    co_await std::move(task);
}

} // namespace

// ---- the "...IfNeeded" operations ----

QCoro::Task<bool> SetupEngine::installLocalAuthIfNeeded(QString logFile, DetailCallback onDetail,
                                                        CancellationToken cancel) const
{
    // A copy of the engine kept in the coroutine frame. The coroutine can be suspended after the
    // caller's object is gone, so everything after the first co_await uses this copy and not the
    // members through this. The other coroutines here follow the same rule.
    const SetupEngine engine = *this;
    cancel.throwIfCancelled();
    const QString nativeBuild = engine.config.cvnLocalAuthArm64x();
    const QString i686Build = engine.config.cvnLocalAuthI686();
    // Both builds must be there before anything in the workspace is touched; with only one of
    // them, either 32-bit or 64-bit programs would be left without the package.
    if (!QFileInfo::exists(nativeBuild) || !QFileInfo::exists(i686Build))
        throw SetupError(106, QStringLiteral("Missing cvnlocalauth.dll engine files (%1, %2).").arg(nativeBuild, i686Build));

    const QString prefix = engine.config.prefixDirectory();
    // Both system folders are required as a sign of a complete prefix. This method does not create
    // them and ends with an error instead.
    if (!QFileInfo(joinPath(prefix, kSystem32)).isDir() || !QFileInfo(joinPath(prefix, kSysWow64)).isDir())
        throw SetupError(106, QStringLiteral("Haltech workspace is incomplete. Use Reinstall Haltech NSP\u2026 and run "
                                             "setup again."));

    auto dllsCheck = checkOffThread(engine, &SetupEngine::areLocalAuthDLLsUpToDate);
    const bool dllsUpToDate = co_await std::move(dllsCheck);
    // The registry is read only when the DLLs already match. Matching files alone are not enough
    // to skip the work: a prefix with the right DLLs but without ready LSA entries goes through
    // the full install below.
    if (dllsUpToDate) {
        auto read = engine.wine.offlineRegistrySnapshotAsync();
        const OfflineRegistrySnapshot snapshot = co_await std::move(read);
        if (snapshot.lsaPackageState.isReady()) {
            engine.logStore->log(QStringLiteral("Local sign-in (cvnlocalauth) already installed and verified."),
                                 logFile);
            // The self-check runs on this path as well, so a workspace that was set up but has no
            // recorded result still gets one. Its result is not used here and a failed sign-in
            // does not fail the step.
            auto check = engine.checkLocalSignInIfNeeded(logFile, cancel);
            co_await std::move(check);
            // True means that everything was in place already, false that this call did the work;
            // a failure is an exception. The step bodies combine these values to tell a skipped
            // step from one that ran.
            co_return true;
        }
    }

    sendDetail(onDetail, QStringLiteral("Preparing background services\u2026"));
    engine.logStore->log(QStringLiteral("Installing cvnlocalauth into %1...").arg(prefix), logFile);
    // Ending the server ends the workspace's Wine programs, so none of them goes on running with
    // the old DLL loaded while the files are replaced.
    auto firstStop = stopWineserver(engine.wine, logFile, cancel);
    co_await std::move(firstStop);

    // The last chance to cancel before files change. The copy takes no token, so once started it
    // runs to its end or its first error.
    cancel.throwIfCancelled();
    sendDetail(onDetail, QStringLiteral("Installing local sign-in support\u2026"));
    auto copy = installDLLPairOffThread(prefix, kLocalAuthDLL, nativeBuild, i686Build);
    co_await std::move(copy);

    sendDetail(onDetail, QStringLiteral("Configuring updater sign-in\u2026"));
    // The DLLs are in place before the registry names the package, so a stop between the two steps
    // leaves an unused file rather than an LSA entry that points to nothing.
    auto configure = engine.wine.configureLsaForLocalAuth(logFile, cancel);
    const LsaPackageState lsa = co_await std::move(configure);
    engine.logStore->log(QStringLiteral("LSA subkeys verified: cvnlocalauth=%1, MSV1_0=%2")
                             .arg(flag(lsa.hasLocalAuth), flag(lsa.hasMSV1_0)),
                         logFile);

    sendDetail(onDetail, QStringLiteral("Applying sign-in configuration\u2026"));
    // Wine's server holds registry changes in memory and writes them out at the latest when it
    // exits. Stopping it here puts the LSA entries on disk, where the next run's offline snapshot
    // looks for them, and makes the next start load the new package.
    auto secondStop = stopWineserver(engine.wine, logFile, cancel);
    co_await std::move(secondStop);

    // The LSA state is the one the live query reported; the snapshot is not
    // read again.
    auto confirm = checkOffThread(engine, &SetupEngine::areLocalAuthDLLsUpToDate);
    // The digests are taken again from disk, so the outcome rests on what was really written and
    // not on the copy having returned without an error.
    const bool confirmed = co_await std::move(confirm);
    if (confirmed && lsa.isReady()) {
        engine.logStore->log(QStringLiteral("Enabled local sign-in (cvnlocalauth) and verified LSA subkeys."), logFile);
        auto check = engine.checkLocalSignInIfNeeded(logFile, cancel);
        co_await std::move(check);
        co_return false;
    }
    throw SetupError(106, QStringLiteral("Local sign-in verification failed (dllsUpToDate=%1, hasLocalAuth=%2, "
                                         "hasMSV1_0=%3).")
                              .arg(flag(confirmed), flag(lsa.hasLocalAuth), flag(lsa.hasMSV1_0)));
}

// Returns the recorded result of the sign-in self-check, or runs the check and records it. A
// sign-in that fails is a returned value and a log line, not an exception, so the install calling
// this still completes; cancellation is passed on.
QCoro::Task<LocalSignInCheck> SetupEngine::checkLocalSignInIfNeeded(QString logFile, CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    const QString prefix = engine.config.prefixDirectory();
    // Only the prefix path is captured, by value, because that is all the record needs; the file
    // is read on the thread pool.
    auto recorded = runInBackground<LocalSignInCheck>([prefix] { return LocalSignInCheckRecord::read(prefix); });
    const LocalSignInCheck known = co_await std::move(recorded);
    // Works and fails both count as an answer and are returned without starting Wine. The
    // self-check below runs only while the record says notChecked.
    if (known != LocalSignInCheck::notChecked)
        co_return known;

    QStringList failures;
    // 32-bit first, then 64-bit. A failure in the first pass does not end the loop, so the
    // recorded reason can name both.
    for (const bool sixtyFourBit : {false, true}) {
        try {
            auto run = engine.wine.runLocalAuthSelfCheck(sixtyFourBit, logFile, cancel);
            const ProcessResult result = co_await std::move(run);
            // The exit code and the output are judged together; an empty result means that this
            // pass succeeded.
            if (const std::optional<QString> failure = localSignInCheckFailure(result.exitCode, result.output))
                failures << *failure;
        } catch (const CancelledError &) {
            throw;
        } catch (const OrvaneError &error) {
            // A check that could not run says nothing about sign-in, so nothing is recorded and
            // the next call tries again. This holds even if the 32-bit pass had already failed:
            // one failure followed by a 64-bit run that cannot start still returns notChecked.
            engine.logStore->log(QStringLiteral("Local sign-in check could not run: ") + error.logDescription(),
                                 logFile);
            co_return LocalSignInCheck::notChecked;
        }
    }
    const bool works = failures.isEmpty();
    // Empty when both passes succeeded, otherwise one or two messages with "; " between them. The
    // same text goes to the log and to the record.
    const QString reason = failures.join(QStringLiteral("; "));
    if (works)
        engine.logStore->log(QStringLiteral("Local sign-in check passed: a sign-in through secur32 works in 32-bit "
                                            "and 64-bit programs."),
                             logFile);
    else
        engine.logStore->log(QStringLiteral("Local sign-in check FAILED, sign-in will not work in this workspace: ")
                                 + reason,
                             logFile);
    // A result that cannot be written is still returned to the caller. The only cost is that the
    // next call finds no record and runs both programs again.
    try {
        auto record = runInBackground<bool>([prefix, works, reason] {
            LocalSignInCheckRecord::write(prefix, works, reason);
            return true;
        });
        co_await std::move(record);
    } catch (const OrvaneError &error) {
        engine.logStore->log(QStringLiteral("Could not record the local sign-in check: ") + error.logDescription(),
                             logFile);
    }
    co_return works ? LocalSignInCheck::works : LocalSignInCheck::fails;
}

// Sets three .NET variables in the prefix's system environment and trusts only the registry files
// for the outcome: it reads a snapshot, configures, stops the server and reads a second snapshot.
// The local sign-in install differs in that it judges its LSA entries by the state the configuring
// call returned.
QCoro::Task<bool> SetupEngine::installDotNetGcEnvIfNeeded(QString logFile, DetailCallback onDetail,
                                                          CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    cancel.throwIfCancelled();
    auto before = engine.wine.offlineRegistrySnapshotAsync();
    const OfflineRegistrySnapshot snapshot = co_await std::move(before);
    // This test needs no running Wine, so a workspace that is already configured is left without
    // its server being started or stopped.
    if (snapshot.dotNetGcEnvState.isConfigured()) {
        engine.logStore->log(QStringLiteral(".NET runtime environment (DOTNET_gcConcurrent=0, COMPlus_gcConcurrent=0, "
                                            "DOTNET_ThreadPool_UseWindowsThreadPool=1) already configured."),
                             logFile);
        co_return true;
    }

    sendDetail(onDetail, QStringLiteral("Optimising updater stability\u2026"));
    engine.logStore->log(QStringLiteral("Setting DOTNET_gcConcurrent=0, COMPlus_gcConcurrent=0, "
                                        "DOTNET_ThreadPool_UseWindowsThreadPool=1 in prefix system environment..."),
                         logFile);
    auto configure = engine.wine.configureDotNetGcEnv(logFile, cancel);
    co_await std::move(configure);
    // The values reach the registry files only once the server has gone.
    auto stop = stopWineserver(engine.wine, logFile, cancel);
    co_await std::move(stop);

    auto after = engine.wine.offlineRegistrySnapshotAsync();
    const OfflineRegistrySnapshot confirmed = co_await std::move(after);
    // Refers into the second snapshot, which stays alive in the coroutine frame until the method
    // ends. The first snapshot predates the change and must not be used for this verdict.
    const DotNetGcEnvState &state = confirmed.dotNetGcEnvState;
    if (state.isConfigured()) {
        engine.logStore->log(QStringLiteral("Configured prefix .NET runtime environment (DOTNET_gcConcurrent=0, "
                                            "COMPlus_gcConcurrent=0, DOTNET_ThreadPool_UseWindowsThreadPool=1)."),
                             logFile);
        co_return false;
    }
    // Each value is printed as found, so a variable that was never written ("nil") can be told
    // from one that holds another value.
    throw SetupError(106, QStringLiteral(".NET runtime environment verification failed (DOTNET_gcConcurrent=%1, "
                                         "COMPlus_gcConcurrent=%2, DOTNET_ThreadPool_UseWindowsThreadPool=%3).")
                              .arg(textOrNil(state.dotnetGcConcurrent), textOrNil(state.complusGcConcurrent),
                                   textOrNil(state.dotnetUseWindowsThreadPool)));
}

// Installs the bundled fonts and the display settings as one unit: if either is not ready, both
// are gone through again, though fonts that already match are not copied a second time.
QCoro::Task<bool> SetupEngine::installFontsAndDisplayIfNeeded(QString logFile, DetailCallback onDetail,
                                                              CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    cancel.throwIfCancelled();
    const QStringList fonts = engine.bundledFontFiles();
    // An empty list would let the copy loop finish without doing anything, so missing fonts are
    // reported before the workspace is changed.
    if (fonts.isEmpty())
        throw SetupError(109, QStringLiteral("Missing bundled font files in %1.").arg(engine.config.fontsDirectory()));

    auto fontsCheck = checkOffThread(engine, &SetupEngine::areBundledFontsUpToDate);
    const bool fontsUpToDate = co_await std::move(fontsCheck);
    auto read = engine.wine.offlineRegistrySnapshotAsync();
    const OfflineRegistrySnapshot snapshot = co_await std::move(read);
    const DisplayFontState &before = snapshot.displayFontState;
    // The desktop's scale is not asked for here. A workspace whose settings are ready stays as it
    // is, even when a monitor with another scale is attached.
    if (fontsUpToDate && before.isReady()) {
        engine.logStore->log(QStringLiteral("Fonts and display settings already installed and verified (LogPixels=%1).")
                                 .arg(numberOrNil(before.logPixels)),
                             logFile);
        co_return true;
    }
    // Chosen once and then used both for configuring and for the final comparison. Reading the
    // scale a second time could give another number if the display changed in between.
    const qint64 logPixels = workspaceLogPixels(engine, before, logFile);

    const QString fontsFolder = joinPath(engine.config.prefixDirectory(), kFontsFolder);
    sendDetail(onDetail, QStringLiteral("Installing crisp UI fonts\u2026"));
    engine.logStore->log(
        QStringLiteral("Installing %1 bundled OFL fonts into %2...").arg(QString::number(fonts.size()), fontsFolder),
        logFile);
    auto copy = copyChangedFontsOffThread(fonts, fontsFolder);
    co_await std::move(copy);

    // Stopping here leaves the fonts copied and the registry as it was. The next run finds the
    // fonts matching and goes on to the settings.
    cancel.throwIfCancelled();
    sendDetail(onDetail, DesktopTexts::kEnablingDisplayScaling);
    auto configure = engine.wine.configureFontsAndDisplay(logFile, logPixels, cancel);
    const DisplayFontState state = co_await std::move(configure);
    engine.logStore->log(QStringLiteral("Display/font registry verified: segoeUI=%1, msSansSerif=%2, logPixels=%3, "
                                        "setupLogPixels=%4, fontSmoothingType=%5")
                             .arg(flag(state.hasSegoeUISubstitute), flag(state.hasMSSansSerifSubstitute),
                                  numberOrNil(state.logPixels), numberOrNil(state.setupLogPixels),
                                  numberOrNil(state.fontSmoothingType)),
                         logFile);

    auto confirm = checkOffThread(engine, &SetupEngine::areBundledFontsUpToDate);
    const bool confirmed = co_await std::move(confirm);
    // The state being ready is not enough: the value must also be the one just asked for. If 192
    // was requested and the registry reports 96, the step fails; an absent value compares unequal
    // and fails too.
    if (confirmed && state.isReady() && state.logPixels == logPixels) {
        engine.logStore->log(QStringLiteral("Installed OFL fonts and set the display scale (LogPixels=%1, grayscale AA).")
                                 .arg(logPixels),
                             logFile);
        co_return false;
    }
    throw SetupError(109, QStringLiteral("Font/display verification failed (fontsUpToDate=%1, segoeUI=%2, "
                                         "msSansSerif=%3, logPixels=%4, setupLogPixels=%5, fontSmoothingType=%6).")
                              .arg(flag(confirmed), flag(state.hasSegoeUISubstitute),
                                   flag(state.hasMSSansSerifSubstitute), numberOrNil(state.logPixels),
                                   numberOrNil(state.setupLogPixels), numberOrNil(state.fontSmoothingType)));
}

// Turns a desktop scale into LogPixels by multiplying by 96, rounding and clamping to 96 to 480. A
// scale of 1.25 gives 120 and 1.5 gives 144, while 0.5 gives 48 and is raised to 96, and 6 gives
// 576 and is lowered to 480.
qint64 SetupEngine::logPixelsForDesktopScale(std::optional<double> scale)
{
    // Tested before the rounding because llround has no defined result for NaN or infinity, so the
    // clamp could not be relied on to repair it.
    if (!scale || !std::isfinite(*scale))
        return kBaseLogPixels;
    return std::clamp<qint64>(std::llround(*scale * kBaseLogPixels), kBaseLogPixels, kMaxLogPixels);
}

// Applies the Wine dialog policy unless the offline snapshot shows it in place. It takes no detail
// callback, so its progress appears only in the log.
QCoro::Task<bool> SetupEngine::configureDialogSuppressionIfNeeded(QString logFile, CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    cancel.throwIfCancelled();
    auto read = engine.wine.offlineRegistrySnapshotAsync();
    const OfflineRegistrySnapshot snapshot = co_await std::move(read);
    if (snapshot.dialogPolicyState.isConfigured()) {
        engine.logStore->log(QStringLiteral("Wine dialog suppression already configured (ShowCrashDialog=0, AeDebug "
                                            "disabled, Gecko/winemenubuilder disabled, winebus SDL off)."),
                             logFile);
        co_return true;
    }

    engine.logStore->log(QStringLiteral("Applying Wine dialog suppression policy (ShowCrashDialog=0, AeDebug disabled, "
                                        "Gecko/winemenubuilder disabled, winebus SDL off)..."),
                         logFile);
    auto configure = engine.wine.configureWineDialogSuppression(logFile, cancel);
    const WineDialogPolicyState state = co_await std::move(configure);
    // An incomplete policy is only logged: the next repair applies it again.
    engine.logStore->log(QStringLiteral("Dialog suppression verified: showCrashDialog=%1, aeDebugAuto=%2, "
                                        "aeDebugDebugger='%3', mshtmlDisabled=%4, winemenubuilderDisabled=%5, "
                                        "winebusSDLDisabled=%6")
                             .arg(numberOrNil(state.showCrashDialog), textOrNil(state.aeDebugAuto),
                                  textOrNil(state.aeDebugDebugger), flag(state.mshtmlDisabled),
                                  flag(state.winemenubuilderDisabled), flag(state.winebusSDLDisabled)),
                         logFile);
    // False says that the policy was applied by this call, not that each setting took hold; the
    // log line above is where a missing one shows.
    co_return false;
}

// Puts the file dialog DLLs into the workspace and registers their COM classes. This is an
// optional extra, so absent DLLs, an incomplete workspace or a partial registration do not raise
// an error here.
QCoro::Task<bool> SetupEngine::installNativeFileDialogIfNeeded(QString logFile, DetailCallback onDetail,
                                                               CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    cancel.throwIfCancelled();
    const QString nativeBuild = engine.config.cvnFileDialogArm64x();
    const QString i686Build = engine.config.cvnFileDialogI686();
    // Without the DLLs NSP keeps Wine's own dialogs; that is no failure.
    if (!QFileInfo::exists(nativeBuild) || !QFileInfo::exists(i686Build)) {
        engine.logStore->log(QStringLiteral("Skipping native file dialog setup: DLLs not present (%1, %2).")
                                 .arg(nativeBuild, i686Build),
                             logFile);
        // Reported as true, like work already done, so that the absence of the DLLs does not make
        // the whole step count as having changed something.
        co_return true;
    }
    const QString prefix = engine.config.prefixDirectory();
    // The same incomplete workspace that makes installLocalAuthIfNeeded throw is passed over here
    // without a log line.
    if (!QFileInfo(joinPath(prefix, kSystem32)).isDir() || !QFileInfo(joinPath(prefix, kSysWow64)).isDir())
        co_return true;

    auto dllsCheck = checkOffThread(engine, &SetupEngine::areNativeFileDialogDLLsUpToDate);
    const bool dllsUpToDate = co_await std::move(dllsCheck);
    // Files and registration must both be right to skip. Matching DLLs with an unready
    // registration lead to a full pass, copies included.
    if (dllsUpToDate) {
        auto read = engine.wine.offlineRegistrySnapshotAsync();
        const OfflineRegistrySnapshot snapshot = co_await std::move(read);
        if (snapshot.nativeFileDialogState.isReady()) {
            engine.logStore->log(
                QStringLiteral("Native file dialogs (cvnfiledialog) already installed and verified."), logFile);
            co_return true;
        }
    }

    sendDetail(onDetail, DesktopTexts::kEnablingNativeFileDialogs);
    engine.logStore->log(QStringLiteral("Installing cvnfiledialog.dll into %1...").arg(prefix), logFile);
    // The copies come before the registration so that the COM classes do not point to a DLL that
    // is not there yet.
    auto copy = installDLLPairOffThread(prefix, kFileDialogDLL, nativeBuild, i686Build);
    co_await std::move(copy);

    // A cancellation here leaves the DLLs copied but their classes not yet registered by this
    // call. The next call finds the files matching, and if the registration is not ready it
    // repeats both steps.
    cancel.throwIfCancelled();
    auto configure = engine.wine.configureNativeFileDialog(logFile, cancel);
    const NativeFileDialogState state = co_await std::move(configure);
    // An incomplete registration leaves NSP with Wine's dialogs for the
    // missing classes; it does not fail the step.
    engine.logStore->log(QStringLiteral("Native file dialog COM registration verified: open64=%1, save64=%2, "
                                        "open32=%3, save32=%4")
                             .arg(flag(state.open64Registered), flag(state.save64Registered),
                                  flag(state.open32Registered), flag(state.save32Registered)),
                         logFile);
    co_return false;
}

// ---- file helpers ----

QStringList SetupEngine::bundledFontFiles() const
{
    const QString folder = config.fontsDirectory();
    QStringList names;
    for (const QString &name : folderEntries(folder)) {
        // The comparison ignores case, so "Inter.TTF" is taken as well; other files in the folder,
        // such as licence texts, are left out.
        if (pathExtension(name).toLower() == QLatin1String("ttf"))
            names.append(name);
    }
    // Plain code-unit order, capitals first.
    std::stable_sort(names.begin(), names.end(),
                     [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    // Sorting is done on bare names and the folder is added afterwards. A folder that cannot be
    // listed gives an empty list, which the install turns into an error and the disk check into
    // false.
    QStringList paths;
    paths.reserve(names.size());
    for (const QString &name : names)
        paths.append(joinPath(folder, name));
    return paths;
}

// The argument order is turned round on the way: this function takes the destination first,
// replaceFileAtomically the source first. Mixing them up would overwrite the shipped file with the
// installed one.
void SetupEngine::replaceFile(const QString &destination, const QString &source)
{
    // Written beside the old file and renamed over it, so a copy that fails
    // never leaves the destination missing; a link in its place is replaced,
    // never written through.
    replaceFileAtomically(source, destination);
}

// The result can be empty, so callers must test it before comparing. Two empty results would
// compare equal as optionals, which is why the code here does not compare the optionals directly.
std::optional<QString> SetupEngine::sha256Hex(const QString &path)
{
    return sha256HexOfFile(path);
}

// True only when both files exist, both can be hashed and the digests are equal. Any doubt gives
// false, which sends the callers on to install again instead of keeping a file they could not
// verify.
bool SetupEngine::filesMatchSHA256(const QString &a, const QString &b)
{
    if (!QFileInfo::exists(a) || !QFileInfo::exists(b))
        return false;
    const auto digestA = sha256Hex(a);
    if (!digestA)
        return false;
    const auto digestB = sha256Hex(b);
    return digestB && *digestA == *digestB;
}

// ---- disk checks ----

bool SetupEngine::areLocalAuthDLLsUpToDate() const
{
    const QString prefix = config.prefixDirectory();
    // Each build is compared with its own target, in the same pairing that installDLLPair writes.
    // The && stops at the first mismatch, so the i686 files are not hashed when the system32 copy
    // already differs.
    return filesMatchSHA256(config.cvnLocalAuthArm64x(), joinPath(joinPath(prefix, kSystem32), kLocalAuthDLL))
        && filesMatchSHA256(config.cvnLocalAuthI686(), joinPath(joinPath(prefix, kSysWow64), kLocalAuthDLL));
}

// Both copies must match; a single outdated one makes the whole pair count as outdated, since the
// install writes the two together.
bool SetupEngine::areNativeFileDialogDLLsUpToDate() const
{
    const QString prefix = config.prefixDirectory();
    return filesMatchSHA256(config.cvnFileDialogArm64x(), joinPath(joinPath(prefix, kSystem32), kFileDialogDLL))
        && filesMatchSHA256(config.cvnFileDialogI686(), joinPath(joinPath(prefix, kSysWow64), kFileDialogDLL));
}

// Compares the shipped shim with the copy in NSP's own program folder, not in system32. If that
// folder is missing the answer is false, and runInstallUSBShim then reports the missing folder as
// an error.
bool SetupEngine::isShimUpToDate() const
{
    const QString installed = joinPath(config.nspDirectory(), kShimFileName);
    if (!QFileInfo::exists(config.ftd2xxShim()) || !QFileInfo::exists(installed))
        return false;
    const auto shipped = sha256Hex(config.ftd2xxShim());
    const auto current = sha256Hex(installed);
    return shipped && current && *shipped == *current;
}

bool SetupEngine::areBundledFontsUpToDate() const
{
    const QStringList fonts = bundledFontFiles();
    // Needed because all_of is true for an empty range: without this test, missing bundled fonts
    // would count as fully installed.
    if (fonts.isEmpty())
        return false;
    const QString fontsFolder = joinPath(config.prefixDirectory(), kFontsFolder);
    // Fonts are paired by file name and the search ends at the first difference. Other fonts in
    // the Windows folder are not looked at.
    return std::all_of(fonts.cbegin(), fonts.cend(), [&fontsFolder](const QString &font) {
        return filesMatchSHA256(font, joinPath(fontsFolder, QFileInfo(font).fileName()));
    });
}

// Looks for the viewer in three places, stopping at the first hit: the known folders, folders with
// a similar name under Haltech, and last the install record.
bool SetupEngine::isDLVInstalled() const
{
    const QStringList candidates = config.dlvDirectoryCandidates();
    if (std::any_of(candidates.cbegin(), candidates.cend(), holdsProgramFile))
        return true;

    // Later releases of the viewer have used other folder names.
    const QString haltech = joinPath(config.prefixDirectory(), QStringLiteral("drive_c/Program Files (x86)/Haltech"));
    for (const QString &name : folderEntries(haltech)) {
        // The name only nominates a folder; it must also hold a program. "DataLog Viewer 2"
        // contains "datalog" regardless of case, but an empty folder of that name left behind does
        // not count.
        const bool viewerFolder = name.contains(QLatin1String("datalog"), Qt::CaseInsensitive)
                               || name.contains(QLatin1String("dlv"), Qt::CaseInsensitive);
        if (viewerFolder && holdsProgramFile(joinPath(haltech, name)))
            return true;
    }

    const InstallMetadata record = InstallMetadata::load(config.installMetadataFile());
    // Reached only when neither search found a program. An absent field counts as not installed,
    // while a recorded true is accepted on its own.
    return record.dlvInstalled.value_or(false);
}

// ---- step bodies ----

QCoro::Task<bool> SetupEngine::runEnableLocalSignIn(QDateTime startedAt, StepUpdate onUpdate,
                                                    CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    // The callback and the start time are captured by value because the closure is used across
    // suspensions. Sending the same start time with each new text keeps the step's start from
    // moving as its details change.
    const DetailCallback detail = [onUpdate, startedAt](const QString &text) {
        onUpdate(SetupStepID::enableLocalSignIn, SetupStepStatus::running(text, std::nullopt, startedAt));
    };
    auto localAuth = engine.installLocalAuthIfNeeded(kSetupLog, detail, cancel);
    const bool localAuthInPlace = co_await std::move(localAuth);
    // Started only after the sign-in install has finished. Both operations stop the workspace's
    // wineserver, so running them side by side could end the server under the other one's registry
    // work.
    auto dotNetEnvironment = engine.installDotNetGcEnvIfNeeded(kSetupLog, detail, cancel);
    const bool environmentInPlace = co_await std::move(dotNetEnvironment);
    // The step counts as already done only if both parts were; one part that had work to do makes
    // it false.
    co_return localAuthInPlace && environmentInPlace;
}

QCoro::Task<bool> SetupEngine::runInstallDLV(QDateTime startedAt, StepUpdate onUpdate, ExtractedMSIs packages,
                                             CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    // This uses the wide check with similar folder names and the record, so the package is not
    // installed over a viewer found in any of those ways.
    auto check = checkOffThread(engine, &SetupEngine::isDLVInstalled);
    const bool installed = co_await std::move(check);
    if (installed) {
        engine.logStore->log(QStringLiteral("Step 7 skipped: Datalog Viewer already installed."), kSetupLog);
        co_return true;
    }

    onUpdate(SetupStepID::installDLV,
             SetupStepStatus::running(QStringLiteral("Installing Haltech Datalog Viewer\u2026"), std::nullopt, startedAt));
    const WineRunner::OutputLineCallback ignoreOutput = [](const QString &) {};
    auto install = engine.wine.installMSI(packages.dlvMSI, ignoreOutput, cancel);
    co_await std::move(install);

    // The record says "installed" only when the program is really there, so
    // a package that installed nothing is tried again by the next run.
    const QStringList candidates = engine.config.dlvDirectoryCandidates();
    // Narrower than the check at the start: here only DataLogViewer.exe in one of the known
    // folders counts, not just any program and not a similarly named folder.
    const bool programFound = std::any_of(candidates.cbegin(), candidates.cend(), [](const QString &folder) {
        return QFileInfo::exists(joinPath(folder, kDatalogViewerProgram));
    });
    if (!programFound) {
        engine.logStore->log(QStringLiteral("Datalog Viewer installer finished, but DataLogViewer.exe was not found; "
                                            "not recording it as installed."),
                             kSetupLog);
        // The step ends without an error here. The result is the same false as after a successful
        // install, so the log line is what tells the two apart.
        co_return false;
    }
    try {
        // The callback sets these two fields on the record that update hands it and leaves the
        // other fields alone.
        InstallMetadata::update(engine.config.installMetadataFile(), [](InstallMetadata &record) {
            record.dlvInstalled = true;
            record.lastUpdatedISO8601 = InstallMetadata::nowISO8601();
        });
    } catch (const std::exception &error) {
        // The viewer is installed and found on disk by the next inspection
        // anyway; a record that cannot be written does not fail the step.
        engine.logStore->log(QStringLiteral("Could not record the Datalog Viewer in install-metadata.json: ")
                                 + QString::fromUtf8(error.what()),
                             kSetupLog);
    }
    co_return false;
}

QCoro::Task<bool> SetupEngine::runInstallUSBShim(QDateTime startedAt, StepUpdate onUpdate,
                                                 CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    auto check = checkOffThread(engine, &SetupEngine::isShimUpToDate);
    const bool upToDate = co_await std::move(check);
    // The comparison covers FTD2XX.dll only. When it matches, the step ends here and the Wi-Fi
    // part further down is not reached.
    if (upToDate) {
        engine.logStore->log(QStringLiteral("Step 8 skipped: FTD2XX.dll shim already matches source."), kSetupLog);
        co_return true;
    }

    onUpdate(SetupStepID::installUSBShim,
             SetupStepStatus::running(QStringLiteral("Configuring USB ECU support\u2026"), std::nullopt, startedAt));
    const QString nspFolder = engine.config.nspDirectory();
    // Checked before the copy so that a missing NSP gives a clear message about the installation
    // instead of a file error.
    if (!QFileInfo(nspFolder).isDir())
        throw SetupError(108, QStringLiteral("Haltech NSP installation folder was not found. Click Resume Setup to "
                                             "retry."));

    const QString target = joinPath(nspFolder, kShimFileName);
    const QString shim = engine.config.ftd2xxShim();
    auto work = [target, shim] {
        // replaceFile is a static member, so the work needs no engine and captures just the two
        // paths.
        replaceFile(target, shim);
        return true;
    };
    auto copy = runInBackground<bool>(std::move(work));
    co_await std::move(copy);
    engine.logStore->log(QStringLiteral("Copied FTD2XX.dll shim to ") + target, kSetupLog);

    // The Wi-Fi link is optional: a shim that cannot be installed leaves NSP
    // with USB only, so its error is logged and the step goes on.
    cancel.throwIfCancelled();
    // The installer is built inside the try as well, so an error from its constructor is ignored
    // in the same way as one from the install. ensureInstalled gets no token, which is why
    // cancellation is tested just before.
    try {
        const WiFiShimInstaller installer(engine.config, engine.logStore);
        auto wifi = installer.ensureInstalled(kSetupLog);
        co_await std::move(wifi);
    } catch (const CancelledError &) {
        // Rethrown ahead of the general handler so that a cancelled setup is not mistaken for a
        // Wi-Fi shim that failed and reported as a finished step.
        throw;
    } catch (const std::exception &error) {
        engine.logStore->log(QStringLiteral("Wi-Fi network shim not installed (ignored): ")
                                 + QString::fromUtf8(error.what()),
                             kSetupLog);
    }
    co_return false;
}

QCoro::Task<bool> SetupEngine::runConfigureFontsAndDisplay(QDateTime startedAt, StepUpdate onUpdate,
                                                           CancellationToken cancel) const
{
    const SetupEngine engine = *this;
    // As in the sign-in step, this closure owns its captures and sends the original start time
    // with each text.
    const DetailCallback detail = [onUpdate, startedAt](const QString &text) {
        onUpdate(SetupStepID::configureFontsAndDisplay, SetupStepStatus::running(text, std::nullopt, startedAt));
    };
    auto fonts = engine.installFontsAndDisplayIfNeeded(kSetupLog, detail, cancel);
    const bool fontsInPlace = co_await std::move(fonts);
    // Runs after the fonts, so a font or display failure ends the step before the file dialogs are
    // tried. The reverse does not hold: an incomplete dialog registration leaves the font result
    // standing.
    auto fileDialogs = engine.installNativeFileDialogIfNeeded(kSetupLog, detail, cancel);
    const bool fileDialogsInPlace = co_await std::move(fileDialogs);
    // True only when neither part had to change anything. Absent dialog DLLs count as in place, so
    // they do not keep the step from being reported as already done.
    co_return fontsInPlace && fileDialogsInPlace;
}
