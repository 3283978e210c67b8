#pragma once
// The setup engine: a plain value (configuration, log store, Wine runner)
// whose members build the workspace in nine resumable steps, inspect it
// offline, repair it and tell the installed NSP version. Every step checks
// the disk first and is skipped when its work is already there, so a failed
// run is resumed by running it again.
//
// The members are implemented in three files by area:
//   SetupEngineRun.cpp      the run sequence, the step runner, steps 1 to 5,
//                           the wording of failures and the disk-space rule;
//   SetupEngineSteps.cpp    steps 6 to 9, the "...IfNeeded" operations they
//                           share with the repair, and the file helpers;
//   SetupEngineInspect.cpp  the offline inspection, the repair, the version
//                           detection and the installer clean-up.

#include "Foundation/Cancellation.h"
#include "Foundation/DesktopScale.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "Foundation/WineRunner.h"
#include "Foundation/WineserverHold.h"
#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerDownloader.h"
#include "Setup/InstallerExtractor.h"
#include "Setup/SetupSnapshot.h"
#include "Setup/SetupStepModel.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

struct statvfs;
class SleepInhibitor;

// A failure of the engine's own making, domain "Orvane.Setup"; the code tells
// which (1, 101 to 106, 108, 109) and the message is what the user reads.
class SetupError : public OrvaneError {
public:
    SetupError(int code, QString message, QString cause = {});
    static inline const QString kDomain = QStringLiteral("Orvane.Setup");
};

class SetupDiskSpaceError : public OrvaneError {
public:
    SetupDiskSpaceError(qint64 availableBytes, qint64 requiredBytes);
    qint64 availableBytes() const noexcept { return m_availableBytes; }
    qint64 requiredBytes() const noexcept { return m_requiredBytes; }
    static inline const QString kDomain = QStringLiteral("Orvane.SetupDiskSpace");

private:
    qint64 m_availableBytes;
    qint64 m_requiredBytes;
};

class SetupEngine {
public:
    // Called for every status change of every step, in order, on the thread
    // that runs the setup (updates of work on other threads are queued
    // there); it must not block.
    using StepUpdate = std::function<void(SetupStepID, SetupStepStatus)>;
    // Optional detail texts of the "...IfNeeded" operations.
    using DetailCallback = std::function<void(const QString &)>;
    // Free space of the volume holding a folder, or none when unknown.
    using DiskSpaceProbe = std::function<std::optional<qint64>(const QString &folder)>;
    // Reads a volume's figures as statvfs(3) does: 0 on success.
    using VolumeStatistics = std::function<int(const char *path, struct statvfs *volume)>;

    SetupEngine(EngineConfig config, std::shared_ptr<LogStore> logStore, WineRunner wine);

    EngineConfig config;
    std::shared_ptr<LogStore> logStore;
    WineRunner wine;
    // The free-space source of the run; tests inject a figure.
    DiskSpaceProbe diskSpaceProbe = [](const QString &folder) { return availableDiskSpaceBytes(folder); };
    // Whether the run starts the workspace's wineserver at its beginning
    // (WineRunner::holdWineserver); the bench turns it off for the runs it
    // compares with.
    bool preStartWineserver = true;
    // The desktop whose scale step 9 gives a workspace that has recorded
    // none; tests put a fixed scale in.
    std::shared_ptr<const DesktopScale> desktopScale;
    // Holds off idle sleep while the steps run; none is held without it.
    std::shared_ptr<SleepInhibitor> sleepInhibitor;

    // ---- run sequence, step runner, steps 1 to 5 (SetupEngineRun.cpp) ----

    QCoro::Task<void> runAll(StepUpdate onStepUpdate, CancellationToken cancel = CancellationToken::none()) const;

    // The step's message for the user; network failures name makerHost, the
    // host the download uses.
    static QString plainEnglishError(const std::exception_ptr &error, const QString &makerHost);
    static QString friendlyExecutableLabel(const QString &executableName);
    static std::optional<QString> friendlyDotNetStatus(const QString &outputLine);
    // The space an ordinary user may still write on the volume that holds
    // `folder` (or its nearest existing parent); blocks kept for the
    // superuser do not count. None when the volume cannot be read.
    static std::optional<qint64> availableDiskSpaceBytes(const QString &folder);
    static std::optional<qint64> availableDiskSpaceBytes(const QString &folder, const VolumeStatistics &readVolume);

    // ---- steps 6 to 9 and the file helpers (SetupEngineSteps.cpp) ----

    QCoro::Task<bool> installLocalAuthIfNeeded(QString logFile, DetailCallback onDetail = {},
                                               CancellationToken cancel = CancellationToken::none()) const;
    // The installed package's self-check in both widths, run once for each
    // pair of installed DLLs; its answer is logged and recorded
    // (Setup/LocalSignInCheck.h). A check that cannot run is logged and left
    // unrecorded, so the next repair runs it again; only cancellation throws.
    QCoro::Task<LocalSignInCheck> checkLocalSignInIfNeeded(QString logFile,
                                                           CancellationToken cancel = CancellationToken::none()) const;
    QCoro::Task<bool> installDotNetGcEnvIfNeeded(QString logFile, DetailCallback onDetail = {},
                                                 CancellationToken cancel = CancellationToken::none()) const;
    QCoro::Task<bool> installFontsAndDisplayIfNeeded(QString logFile, DetailCallback onDetail = {},
                                                     CancellationToken cancel = CancellationToken::none()) const;
    QCoro::Task<bool> configureDialogSuppressionIfNeeded(QString logFile,
                                                         CancellationToken cancel = CancellationToken::none()) const;
    QCoro::Task<bool> installNativeFileDialogIfNeeded(QString logFile, DetailCallback onDetail = {},
                                                      CancellationToken cancel = CancellationToken::none()) const;

    // The ".ttf" files of the package's fonts folder, sorted; empty when the
    // folder cannot be listed.
    QStringList bundledFontFiles() const;
    // The LogPixels of a desktop at `scale` (1 at 96 dots per inch): 96 times
    // the scale in whole dots, within 96 to 480 (100 % to 500 %, the range
    // Windows programs are laid out for and Wine's own settings offer); 96
    // without a display.
    static qint64 logPixelsForDesktopScale(std::optional<double> scale);
    // Replaces `destination` with a copy of `source`; throws on failure.
    static void replaceFile(const QString &destination, const QString &source);
    static std::optional<QString> sha256Hex(const QString &path);
    static bool filesMatchSHA256(const QString &a, const QString &b);

    // Disk checks shared by the steps and the inspection; they never fail.
    bool areLocalAuthDLLsUpToDate() const;
    bool isDLVInstalled() const;
    bool isShimUpToDate() const;
    bool areBundledFontsUpToDate() const;
    bool areNativeFileDialogDLLsUpToDate() const;

    // ---- inspection, repair, version (SetupEngineInspect.cpp) ----

    SetupSnapshot inspectOfflineState() const;
    QCoro::Task<SetupSnapshot> inspectOfflineStateAsync() const;
    std::optional<QString> detectNSPVersion() const;
    QCoro::Task<bool> repairPrefixIfNeeded(CancellationToken cancel = CancellationToken::none()) const;
    QCoro::Task<bool> ensureUSBShimUpToDate(QString logFile,
                                            CancellationToken cancel = CancellationToken::none()) const;
    QCoro::Task<qint64> cleanupInstallers() const;

private:
    using StepBody = std::function<QCoro::Task<bool>(QDateTime startedAt)>;
    // The packages the download step found or extracted, handed on to the
    // install steps.
    using MSIHolder = std::shared_ptr<std::optional<ExtractedMSIs>>;

    // Step 5's first "sc query", asked as the run starts (SetupEngineRun.cpp).
    class EarlyServiceQuery;

    // The run from its offline inspection on; runAll holds the wineserver
    // around it (`hold` and `serviceQuery` may be null).
    QCoro::Task<void> runSteps(StepUpdate onStepUpdate, WineserverHold *hold, EarlyServiceQuery *serviceQuery,
                               CancellationToken cancel) const;
    QCoro::Task<void> executeStep(SetupStepID id, StepUpdate onUpdate, StepBody body,
                                  CancellationToken cancel) const;

    // Step bodies; each answers whether the step was skipped.
    QCoro::Task<bool> runInitializePrefix(QDateTime startedAt, StepUpdate onUpdate, CancellationToken cancel) const;
    QCoro::Task<bool> runDownloadAndExtract(QDateTime startedAt, StepUpdate onUpdate, MSIHolder packages,
                                            CancellationToken cancel) const;
    // Steps 3 to 5 let the run's hold on the wineserver go before they
    // install anything (`hold` may be null).
    QCoro::Task<bool> runInstallDotNet48(QDateTime startedAt, StepUpdate onUpdate, WineserverHold *hold,
                                         CancellationToken cancel) const;
    QCoro::Task<bool> runInstallNSP(QDateTime startedAt, StepUpdate onUpdate, ExtractedMSIs packages,
                                    WineserverHold *hold, CancellationToken cancel) const;
    // Step 5 takes the early answer of `serviceQuery` while `hold` still
    // holds, that is while nothing has been installed since it was asked.
    QCoro::Task<bool> runInstallUpdater(QDateTime startedAt, StepUpdate onUpdate, ExtractedMSIs packages,
                                        WineserverHold *hold, EarlyServiceQuery *serviceQuery,
                                        CancellationToken cancel) const;
    QCoro::Task<bool> runEnableLocalSignIn(QDateTime startedAt, StepUpdate onUpdate, CancellationToken cancel) const;
    QCoro::Task<bool> runInstallDLV(QDateTime startedAt, StepUpdate onUpdate, ExtractedMSIs packages,
                                    CancellationToken cancel) const;
    QCoro::Task<bool> runInstallUSBShim(QDateTime startedAt, StepUpdate onUpdate, CancellationToken cancel) const;
    QCoro::Task<bool> runConfigureFontsAndDisplay(QDateTime startedAt, StepUpdate onUpdate,
                                                  CancellationToken cancel) const;

    // Private helpers of each file go below, in that file's section only.

    // -- SetupEngineRun.cpp --

public:
    // Where the download step may fetch from and whom it trusts to have
    // signed the installer; the defaults are the shipped policy, tests point
    // both at a server and an authority of their own.
    DownloadOptions downloadOptions = DownloadOptions::forConfig(config);
    AuthenticodeTrustSettings installerTrust;

private:
    static constexpr qint64 kRequiredFreeBytes = 10'000'000'000;
    // .NET Framework 4.8's "Release" value; anything lower is an earlier 4.x.
    static constexpr qint64 kRequiredDotNetRelease = 528040;
    // The prefix's registry file and system folder are both there: step 1's
    // work is done.
    bool isPrefixInitialised() const;
    // The run's pre-start of the wineserver, for the checks of steps 3 and
    // 5: only in a workspace that step 1 leaves as it is (a Wine program
    // started in a missing prefix would create it, without the creation's
    // own settings). Nothing otherwise, with preStartWineserver off, or when
    // the keep-alive cannot start.
    std::unique_ptr<WineserverHold> holdWineserverForChecks() const;
    // NSP, the updater service and the datalog viewer are all in the
    // workspace, so no step needs the packages any more (after a finished
    // run the installers have been cleaned up). Reads the disk only, the
    // registry files and the viewer's folders on the thread pool.
    QCoro::Task<bool> isHaltechSoftwareInstalled() const;

    // -- SetupEngineSteps.cpp --

    // The tests of steps 6 to 9 drive the step bodies directly.
    friend struct SetupEngineStepsTestAccess;

    // -- SetupEngineInspect.cpp --
};
