#pragma once
// WineRunner runs the host's short commands inside the workspace (service and
// wineserver control, installers, registry writes) and owns the environment
// of every Wine process the host starts: components that start NSP, the
// datalog viewer, the keep-alive process or the updater tool themselves take
// their environment from baseEnvironment() too.
//
// A plain value: its own copy of the configuration and the shared log store.
// Every asynchronous member copies the runner into its task, so the task does
// not depend on the object it was called on. Each takes an optional
// cancellation token; cancelling ends the running command through the process
// runner, and no later command of the operation is started: what would
// otherwise pass over a failed command fails with CancelledError instead.
//
// On Debian, /usr/bin/wine starts the 32-bit loader, whose registry tools see
// the 32-bit view (HKLM\Software lands in Wow6432Node). Registry work meant
// for the native view therefore goes through the 64-bit loader (regedit
// imports) or "/reg:64" (the .NET release query); keys under HKLM\System are
// shared by both views and use the plain tool.

#include "Foundation/Cancellation.h"
#include "Foundation/ChildProcess.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/OfflineRegistrySnapshot.h"
#include "Foundation/ProcessRunner.h"
#include "Foundation/UpdaterServiceState.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class LogStore;
class WineserverHold;

// Which value Wine's DLL-override variable WINEDLLOVERRIDES gets.
enum class WineOverridesMode {
    disableMscoree, // "mscoree=d;mshtml=d;winemenubuilder.exe=d": creating the workspace only
    standard,       // "mshtml=d;winemenubuilder.exe=d": everything else
    unset,          // removed, also when inherited: the .NET Framework installation only
};

class WineRunner {
public:
    using OfflineRegistrySnapshot = ::OfflineRegistrySnapshot;
    using LsaPackageState = ::LsaPackageState;
    using DotNetGcEnvState = ::DotNetGcEnvState;
    using DisplayFontState = ::DisplayFontState;
    using WineDialogPolicyState = ::WineDialogPolicyState;
    using NativeFileDialogState = ::NativeFileDialogState;
    using Environment = QMap<QString, QString>;
    using OutputLineCallback = ProcessRunner::OutputLineCallback;

    static inline const QString kUpdaterServiceName = QStringLiteral("NexusUpdaterAWS");
    static inline const QString kUpdaterProcessName = QStringLiteral("NexusUpdater.exe");
    static inline const QString kDebugQuiet = QStringLiteral("-all");
    static inline const QString kDebugErrors = QStringLiteral("err+all,fixme-all");

    WineRunner(EngineConfig config, std::shared_ptr<LogStore> logStore);

    const EngineConfig &config() const { return m_config; }
    const std::shared_ptr<LogStore> &logStore() const { return m_logStore; }

    // <wineRoot>/bin/wine and <wineRoot>/bin/wineserver.
    QString wineProgram() const;
    QString wineserverProgram() const;
    // The 64-bit loader for registry work in the native view: the first of
    // <wineRoot>/lib/wine/wine64 (Debian) and <wineRoot>/bin/wine64 that
    // exists, else wineProgram().
    QString wine64Program() const;
    // <appSupport>/prefix.
    QString prefixDirectory() const;

    // The complete environment of a Wine process: the host's own, then
    // WINEPREFIX, WINE, WINESERVER, WINEDEBUG (= debug), PATH, the GnuTLS
    // priority file when it exists, the three .NET runtime variables and
    // WINEDLLOVERRIDES by mode; `extra` last, replacing same-named entries.
    Environment baseEnvironment(WineOverridesMode overrides, const QString &debug, const Environment &extra = {}) const;

    // "sc query NexusUpdaterAWS"; unknown when the query cannot run, times
    // out or is cancelled. Never throws.
    QCoro::Task<UpdaterServiceState>
    queryUpdaterServiceState(QString logFile, CancellationToken cancellation = CancellationToken::none()) const;
    // "net start NexusUpdaterAWS"; the result whatever the exit code, nothing
    // when the command cannot run, times out or is cancelled. Never throws.
    QCoro::Task<std::optional<ProcessResult>>
    startUpdaterService(QString logFile, CancellationToken cancellation = CancellationToken::none()) const;
    // Stop; on failure force-kill NexusUpdater.exe; start. Throws only
    // CancelledError.
    QCoro::Task<void> restartUpdaterService(QString logFile,
                                            CancellationToken cancellation = CancellationToken::none()) const;
    // "wineserver -k": ends every Wine process of the workspace. Never throws.
    QCoro::Task<void> killWineserver(QString logFile, CancellationToken cancellation = CancellationToken::none()) const;
    // How long the workspace's writers wait for its wineserver to end once
    // they have stopped it, so that Wine has written the registry files.
    static constexpr double kWineserverSettleTimeoutSeconds = 180;
    // "wineserver -w" for at most `timeoutSeconds`; a time-out is logged and
    // answered with killWineserver. Throws a launch failure or cancellation.
    QCoro::Task<void> waitForWineserver(double timeoutSeconds, QString logFile,
                                        CancellationToken cancellation = CancellationToken::none()) const;

    // The keep-alive program (tools/cvn-keepalive.exe) under this runner's
    // Wine: "--watch-stdin", the standard overrides, quiet, the Wine root as
    // working directory. The caller gives it its pipes.
    ChildProcess::Launch keepAliveLaunch() const;
    // The pre-start of the workspace's wineserver: starts the keep-alive
    // program, held by a pipe that only the returned hold keeps open. Its
    // start brings the server and the workspace's services up, as any first
    // program of a stopped workspace does (Wine's session start, which
    // every Windows program started meanwhile waits for), while the caller
    // goes on with other work, so the commands that follow find them
    // running. The program opens no window and no desktop, so the server
    // keeps nothing bound to the display it was started under. Logged to
    // `logFile`; nothing when the program is missing or cannot start.
    std::unique_ptr<WineserverHold> holdWineserver(QString logFile) const;

    // The service state in the output of "sc query" (see the .cpp).
    static UpdaterServiceState parseSCQueryState(qint32 exitCode, const QString &output);

    // Creates <appSupport>/prefix and runs "wineboot --init" in it, then waits
    // for the wineserver so the registry files are written.
    QCoro::Task<void> initializePrefix(OutputLineCallback onOutputLine = {},
                                       CancellationToken cancellation = CancellationToken::none()) const;
    // Runs the winetricks script through /bin/sh: "-q --force dotnet48".
    QCoro::Task<void> installDotNet48(OutputLineCallback onOutputLine = {},
                                      CancellationToken cancellation = CancellationToken::none()) const;
    // "msiexec /i <Z: path> /qn AI_DETECTED_INTERNET_CONNECTION=1".
    QCoro::Task<void> installMSI(QString msiPath, OutputLineCallback onOutputLine = {},
                                 CancellationToken cancellation = CancellationToken::none()) const;
    // The "Release" DWORD of the .NET 4 full-setup key, native view first,
    // then its Wow6432Node twin; nothing when neither gives a number. Throws
    // only CancelledError.
    QCoro::Task<std::optional<qint64>>
    queryDotNet48Release(QString logFile, CancellationToken cancellation = CancellationToken::none()) const;

    // The three .reg imports: regedit in silent mode, then the wineserver is
    // stopped and the record read back from the registry files.
    QCoro::Task<WineDialogPolicyState>
    configureWineDialogSuppression(QString logFile, CancellationToken cancellation = CancellationToken::none()) const;
    // The fonts' registrations and substitutes, greyscale smoothing and
    // `logPixels` dots per inch, with that value recorded as the one the
    // workspace was set up with.
    QCoro::Task<DisplayFontState> configureFontsAndDisplay(QString logFile, qint64 logPixels,
                                                           CancellationToken cancellation = CancellationToken::none()) const;
    QCoro::Task<NativeFileDialogState>
    configureNativeFileDialog(QString logFile, CancellationToken cancellation = CancellationToken::none()) const;
    // Adds Lsa\cvnlocalauth, deletes Lsa\MSV1_0 and reads the Lsa key back
    // with a live query.
    QCoro::Task<LsaPackageState>
    configureLsaForLocalAuth(QString logFile, CancellationToken cancellation = CancellationToken::none()) const;
    // The installed sign-in package's own self-check in one width:
    // "rundll32 cvnlocalauth.dll,cvn_SelfCheck" through the 32-bit loader
    // (the syswow64 build) or the 64-bit one (the system32 build). The result
    // whatever its exit code; throws when it cannot run, times out or is
    // cancelled.
    QCoro::Task<ProcessResult> runLocalAuthSelfCheck(bool sixtyFourBit, QString logFile,
                                                     CancellationToken cancellation = CancellationToken::none()) const;
    // Writes the three .NET runtime variables into the workspace's system
    // environment and returns the registry files' view as they stand (the
    // wineserver is not stopped first).
    QCoro::Task<DotNetGcEnvState>
    configureDotNetGcEnv(QString logFile, CancellationToken cancellation = CancellationToken::none()) const;

    // The first line of a registry query that starts with `valueName` (any
    // letter case) and ends in a number ("0x" hexadecimal or decimal).
    static std::optional<qint64> parseRegQueryDWORD(const QString &output, const QString &valueName);
    // Which Lsa subkeys a query of the Lsa key lists.
    static LsaPackageState parseLsaRegQuery(const QString &output);

    // The payloads of the three imports, as UTF-8 text (lines joined by a
    // line feed, none after the last).
    static QString dialogSuppressionPayload();
    static QString fontsAndDisplayPayload(qint64 logPixels);
    static QString nativeFileDialogPayload();

    // The workspace's registry read from its files without starting Wine.
    OfflineRegistrySnapshot offlineRegistrySnapshot() const;
    // The same read on Qt's thread pool, for coroutines on the event loop:
    // parsing a real workspace's hives would stall it.
    QCoro::Task<OfflineRegistrySnapshot> offlineRegistrySnapshotAsync() const;

    // "Z:" followed by the absolute, cleaned path with every "/" turned
    // into "\": how Wine's drive Z: names a host file.
    static QString windowsPath(const QString &hostPath);

private:
    // Runs one command as every command of the runner is run: this runner's
    // environment for the mode and level, the Wine root as working
    // directory, the runner's log store.
    static QCoro::Task<ProcessResult> runCommand(WineRunner runner, QString program, QStringList arguments,
                                                 WineOverridesMode overrides, QString debug,
                                                 std::optional<double> timeoutSeconds, QString logFile,
                                                 OutputLineCallback onOutputLine, CancellationToken cancellation);
    // The error of a command that failed on its exit code: a fixed label, the
    // code and the last 8 non-empty output lines.
    static ProcessRunnerError nonZeroExit(const QString &label, const ProcessResult &result);

    template <typename State>
    static QCoro::Task<State> importRegistryPayload(WineRunner runner, QString payload, QString filePrefix,
                                                    QString label, QString logFile, CancellationToken cancellation,
                                                    State OfflineRegistrySnapshot::*field);

    EngineConfig m_config;
    std::shared_ptr<LogStore> m_logStore;
};
