// The runner's operations that build and configure the workspace: creating
// the prefix, the .NET and MSI installers, and the registry writes, each
// confirmed by reading the registry back.
#include "Foundation/WineRunner.h"

#include "Foundation/Errors.h"
#include "Foundation/FileOperations.h"
#include "Foundation/LogStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringConverter>
#include <QUuid>

#include <array>
#include <utility>

namespace {

// Limit for one registry command, be it regedit or a reg add, delete or query. The prefix,
// installer and Release-query runs pass std::nullopt in the same place and so set no limit of
// their own, and the self-check brings a longer one.
constexpr double kRegistryCommandTimeoutSeconds = 45;

// This key and the next are direct children of kLsaKey, so a single query of the parent lists
// both. parseLsaRegQuery looks for the lower-case tails of these two paths; change them there as
// well.
const QString kLsaLocalAuthKey = QStringLiteral("HKLM\\System\\CurrentControlSet\\Control\\Lsa\\cvnlocalauth");
const QString kLsaMsv10Key = QStringLiteral("HKLM\\System\\CurrentControlSet\\Control\\Lsa\\MSV1_0");
const QString kLsaKey = QStringLiteral("HKLM\\System\\CurrentControlSet\\Control\\Lsa");
const QString kSystemEnvironmentKey =
    QStringLiteral("HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment");
// Tried in this order by queryDotNet48Release, which stops at the first key that yields a number.
const QStringList kDotNetReleaseKeys = {
    QStringLiteral("HKLM\\Software\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full"),
    QStringLiteral("HKLM\\Software\\Wow6432Node\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full"),
};

// COM class ids of the common open and save dialogs. Programs ask COM for these ids, so pointing
// them at another DLL replaces the dialog without touching the program.
const QString kFileOpenDialogClass = QStringLiteral("{DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7}");
const QString kFileSaveDialogClass = QStringLiteral("{C0B4E2F3-BA21-4773-8DBA-335EC946EB8B}");

QString joinLines(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

// A temporary .reg file that only this user can reach: a fresh 0700 folder
// with an unpredictable name holds one 0600 file. Both are removed when the
// object goes, whatever happened; a failed removal is ignored.
class PrivateRegFile {
public:
    // A destructor does not run for an object whose constructor threw, so a failed write has to
    // clean up here before the exception goes on. If making the folder fails, there is nothing to
    // remove yet.
    PrivateRegFile(const QString &namePrefix, const QString &payload)
    {
        m_directory = makePrivateDirectory(QDir::tempPath(), namePrefix);
        m_path = QDir(m_directory)
                     .filePath(namePrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                               QStringLiteral(".reg"));
        try {
            write(payload);
        } catch (...) {
            remove();
            throw;
        }
    }
    ~PrivateRegFile() { remove(); }
    // Each object owns its folder alone. With a copy, the first one to go would delete the file
    // while the other still hands out its path.
    PrivateRegFile(const PrivateRegFile &) = delete;
    PrivateRegFile &operator=(const PrivateRegFile &) = delete;

    const QString &path() const { return m_path; }

private:
    void write(const QString &payload) const
    {
        // Wine's regedit reads a "Version 5.00" file correctly only as
        // UTF-16LE with a byte-order mark.
        auto encode = QStringEncoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
        // The first call of a fresh encoder puts the mark in front: a payload starting with "W"
        // becomes FF FE 57 00.
        const QByteArray bytes = encode(payload);
        // Staged, so regedit never reads a file the disk took only part of.
        StagedFile file(m_path, 0600);
        file.write(bytes);
        file.commit();
    }
    void remove() const
    {
        // The file goes first because rmdir removes only an empty folder.
        QFile::remove(m_path);
        QDir().rmdir(m_directory);
    }

    QString m_directory;
    QString m_path;
};

// "0x" followed by hexadecimal digits, or decimal digits with an optional
// sign; nothing else, and nothing that overflows 64 bits.
std::optional<qint64> parseWholeNumber(const QString &piece)
{
    // The prefix and the hex letters are matched in lower case only, so the caller lowers the text
    // first, as parseRegQueryDWORD does.
    const bool hex = piece.startsWith(QLatin1String("0x"));
    QString digits = hex ? piece.mid(2) : piece;
    if (!hex && (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return std::nullopt;
    // Checked by hand because toLongLong is more lenient: in base 16 it would take a sign after
    // the prefix. Here "0x-5" fails at the minus, and "12a" fails because letters count only after
    // "0x".
    for (const QChar c : digits) {
        const bool decimalDigit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool hexLetter = c >= QLatin1Char('a') && c <= QLatin1Char('f');
        if (!decimalDigit && !(hex && hexLetter))
            return std::nullopt;
    }
    bool ok = false;
    // Hex is converted without its prefix, decimal with its sign still on. "0x80eb1" gives 528049
    // and "-5" gives -5; "0x8000000000000000" is past the signed range, so ok turns false and the
    // result is empty.
    const qint64 value = hex ? piece.mid(2).toLongLong(&ok, 16) : piece.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

// Creates the prefix folder, then lets wineboot fill it. mkpath also succeeds on a folder that
// exists, so a repeated run gets as far as wineboot again. A failure leaves the folder in place.
QCoro::Task<void> WineRunner::initializePrefix(OutputLineCallback onOutputLine, CancellationToken cancellation) const
{
    // A member coroutine keeps only the this pointer across a suspension. The copy lives in the
    // coroutine's own frame, so the caller's runner may go away while the process is running. The
    // other coroutines here do the same.
    const WineRunner runner = *this;
    const QString prefix = runner.prefixDirectory();
    if (!QDir().mkpath(prefix))
        throw FileSystemError(QStringLiteral("create folder"), prefix, QStringLiteral("mkpath failed"));
    const QString logFile = QStringLiteral("setup.log");
    const QStringList arguments = {QStringLiteral("wineboot"), QStringLiteral("--init")};
    // With mscoree disabled, wineboot does not stop to offer Wine's own .NET replacement.
    const ProcessResult result =
        co_await runCommand(runner, runner.wineProgram(), arguments, WineOverridesMode::disableMscoree, kDebugErrors,
                            std::nullopt, logFile, std::move(onOutputLine), cancellation);
    // Judged only after the wineserver has gone, so the registry files exist
    // whatever wineboot said.
    co_await runner.waitForWineserver(kWineserverSettleTimeoutSeconds, logFile, cancellation);
    if (result.exitCode != 0)
        throw nonZeroExit(QStringLiteral("wineboot --init"), result);
}

// Runs the winetricks script through /bin/sh, so the script needs no execute permission. "-q"
// keeps it from asking questions. A zero exit code is all that is checked here;
// queryDotNet48Release tells what actually got installed.
QCoro::Task<void> WineRunner::installDotNet48(OutputLineCallback onOutputLine, CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    const QString logFile = QStringLiteral("dotnet48.log");
    const QStringList arguments = {runner.config().winetricksScript(), QStringLiteral("-q"), QStringLiteral("--force"),
                                   QStringLiteral("dotnet48")};
    const ProcessResult result =
        co_await runCommand(runner, QStringLiteral("/bin/sh"), arguments, WineOverridesMode::unset, kDebugErrors,
                            std::nullopt, logFile, std::move(onOutputLine), cancellation);
    // Installers can leave processes working after the first one returns. Waiting before the exit
    // code is judged means that neither success nor failure is reported while the prefix is still
    // changing.
    co_await runner.waitForWineserver(kWineserverSettleTimeoutSeconds, logFile, cancellation);
    if (result.exitCode != 0)
        throw nonZeroExit(QStringLiteral("winetricks -q --force dotnet48"), result);
}

// Installs the package without any user interface ("/qn"), so a failure shows only in the exit
// code and the log. The path is turned into its Windows form because msiexec runs inside Wine,
// while the error text names just the file.
QCoro::Task<void> WineRunner::installMSI(QString msiPath, OutputLineCallback onOutputLine,
                                         CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    const QString logFile = QStringLiteral("setup.log");
    const QStringList arguments = {QStringLiteral("msiexec"), QStringLiteral("/i"), windowsPath(msiPath),
                                   QStringLiteral("/qn"), QStringLiteral("AI_DETECTED_INTERNET_CONNECTION=1")};
    const ProcessResult result =
        co_await runCommand(runner, runner.wineProgram(), arguments, WineOverridesMode::standard, kDebugErrors,
                            std::nullopt, logFile, std::move(onOutputLine), cancellation);
    co_await runner.waitForWineserver(kWineserverSettleTimeoutSeconds, logFile, cancellation);
    if (result.exitCode != 0)
        throw nonZeroExit(QStringLiteral("msiexec /i ") + QFileInfo(msiPath).fileName(), result);
}

// Returns the raw Release number, not a verdict; the caller compares it with the version it needs.
// Empty means that neither key gave a number, which covers a missing key as well as a command that
// could not be run.
QCoro::Task<std::optional<qint64>> WineRunner::queryDotNet48Release(QString logFile,
                                                                    CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    for (const QString &key : kDotNetReleaseKeys) {
        // Declared outside the try block so the checks below can reach it. Both handlers leave the
        // iteration, so it is always filled at that point.
        std::optional<ProcessResult> result;
        try {
            // "/reg:64" so the first key is the native one and the second the
            // Wow6432Node key itself, not the 32-bit tool's redirected view.
            const QStringList arguments = {QStringLiteral("reg"), QStringLiteral("query"),   key,
                                           QStringLiteral("/v"),  QStringLiteral("Release"), QStringLiteral("/reg:64")};
            result = co_await runCommand(runner, runner.wineProgram(), arguments, WineOverridesMode::standard,
                                         kDebugQuiet, std::nullopt, logFile, {}, cancellation);
        } catch (const CancelledError &) {
            throw;
        } catch (const OrvaneError &) {
            continue;
        }
        if (result->exitCode != 0)
            continue;
        if (const auto release = parseRegQueryDWORD(result->output, QStringLiteral("Release")))
            co_return release;
    }
    co_return std::nullopt;
}

// Finds the value's line in the text of "reg query" and reads its last word. "    Release
// REG_DWORD    0x80eb1" is trimmed, split into three pieces and gives 528049. Names are compared
// without regard to case and by their beginning; a matching line that does not end in a number is
// passed over and the search goes on.
std::optional<qint64> WineRunner::parseRegQueryDWORD(const QString &output, const QString &valueName)
{
    const QString name = valueName.toLower();
    for (const QString &rawLine : ProcessRunner::splitAtLineSeparators(output)) {
        const QString line = rawLine.trimmed();
        if (!line.toLower().startsWith(name))
            continue;
        const QStringList pieces = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        // An empty valueName matches even a blank line, which splits into no pieces; last() must
        // not be called on that.
        if (pieces.isEmpty())
            continue;
        if (const auto number = parseWholeNumber(pieces.last().toLower()))
            return number;
    }
    return std::nullopt;
}

// Shared path of the three .reg imports: write the payload to a private file, run regedit on it,
// stop the wineserver, then read the registry files and return the part that field points to.
// State follows from that pointer, so each caller gets its own type. The arguments are taken by
// value because they must outlive the caller's expression while the coroutine is suspended.
template <typename State>
QCoro::Task<State> WineRunner::importRegistryPayload(WineRunner runner, QString payload, QString filePrefix,
                                                     QString label, QString logFile, CancellationToken cancellation,
                                                     State OfflineRegistrySnapshot::*field)
{
    // The inner block ends the life of the temporary file as soon as regedit is done, also when
    // the run throws or is cancelled. The result is needed after it and so stands outside.
    std::optional<ProcessResult> result;
    {
        const PrivateRegFile regFile(filePrefix, payload);
        // The 64-bit regedit, so HKLM\Software keys land in the native view
        // and the Wow6432Node keys of the payload are the 32-bit view itself.
        const QStringList arguments = {QStringLiteral("regedit"), QStringLiteral("/S"), windowsPath(regFile.path())};
        result = co_await runCommand(runner, runner.wine64Program(), arguments, WineOverridesMode::standard,
                                     kDebugQuiet, kRegistryCommandTimeoutSeconds, logFile, {}, cancellation);
    }
    // Checked before the wineserver is stopped: a refused import throws under the caller's label,
    // which names a readable file instead of the random temporary path.
    if (result->exitCode != 0)
        throw nonZeroExit(label, *result);
    // Stopping the wineserver makes Wine write the registry files.
    co_await runner.killWineserver(logFile, cancellation);
    try {
        co_await runner.waitForWineserver(kWineserverSettleTimeoutSeconds, logFile, cancellation);
    } catch (const CancelledError &) {
        throw;
    } catch (const OrvaneError &) {
        // The files are read as they stand; the record shows what they hold.
    }
    auto reading = runner.offlineRegistrySnapshotAsync();
    const OfflineRegistrySnapshot snapshot = co_await std::move(reading);
    // This is what the registry files hold, not what the payload asked for. An import that changed
    // nothing still returns normally, so the caller has to look at the state.
    co_return snapshot.*field;
}

// Not a coroutine itself: it builds the payload, copies the runner into the shared import and
// hands back that task. The two functions after it work the same way and differ only in payload,
// names and snapshot field.
QCoro::Task<WineRunner::WineDialogPolicyState>
WineRunner::configureWineDialogSuppression(QString logFile, CancellationToken cancellation) const
{
    return importRegistryPayload(*this, dialogSuppressionPayload(), QStringLiteral("orvane-dialogs-"),
                                 QStringLiteral("wine regedit /S dialog-suppression.reg"), std::move(logFile),
                                 std::move(cancellation), &OfflineRegistrySnapshot::dialogPolicyState);
}

// logPixels is written into the payload twice, as the setting and as the record of it; see
// fontsAndDisplayPayload for its range.
QCoro::Task<WineRunner::DisplayFontState>
WineRunner::configureFontsAndDisplay(QString logFile, qint64 logPixels, CancellationToken cancellation) const
{
    return importRegistryPayload(*this, fontsAndDisplayPayload(logPixels), QStringLiteral("orvane-fonts-"),
                                 QStringLiteral("wine regedit /S fonts-display.reg"), std::move(logFile),
                                 std::move(cancellation), &OfflineRegistrySnapshot::displayFontState);
}

QCoro::Task<WineRunner::NativeFileDialogState>
WineRunner::configureNativeFileDialog(QString logFile, CancellationToken cancellation) const
{
    return importRegistryPayload(*this, nativeFileDialogPayload(), QStringLiteral("orvane-filedialog-"),
                                 QStringLiteral("wine regedit /S native-file-dialog.reg"), std::move(logFile),
                                 std::move(cancellation), &OfflineRegistrySnapshot::nativeFileDialogState);
}

// Adds one Lsa subkey, deletes the other, then queries the parent and returns which of the two are
// there. Unlike the .reg imports it asks the running registry, so the wineserver need not be
// stopped. Only a failed add or query throws; a key that survived the delete shows up as hasMSV1_0
// in the result.
QCoro::Task<WineRunner::LsaPackageState> WineRunner::configureLsaForLocalAuth(QString logFile,
                                                                              CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    const QString reg = QStringLiteral("reg");
    const QString force = QStringLiteral("/f");
    // HKLM\System is one key for both registry views, so the plain tool
    // writes what 64-bit and 32-bit processes alike see.
    const QStringList addArguments = {reg, QStringLiteral("add"), kLsaLocalAuthKey, force};
    // "/f" answers the confirmation in advance; without it reg would wait for input that nobody
    // gives.
    const QStringList deleteArguments = {reg, QStringLiteral("delete"), kLsaMsv10Key, force};
    const QStringList queryArguments = {reg, QStringLiteral("query"), kLsaKey};

    const ProcessResult added =
        co_await runCommand(runner, runner.wineProgram(), addArguments, WineOverridesMode::standard, kDebugQuiet,
                            kRegistryCommandTimeoutSeconds, logFile, {}, cancellation);
    if (added.exitCode != 0)
        throw nonZeroExit(QStringLiteral("wine reg add Lsa\\cvnlocalauth /f"), added);
    try {
        // The exit code is dropped on purpose: reg reports an error for a key that does not exist,
        // and a second run over a configured workspace must still pass.
        co_await runCommand(runner, runner.wineProgram(), deleteArguments, WineOverridesMode::standard, kDebugQuiet,
                            kRegistryCommandTimeoutSeconds, logFile, {}, cancellation);
    } catch (const CancelledError &) {
        throw;
    } catch (const OrvaneError &) {
        // The key may already be gone; the query below tells.
    }
    const ProcessResult queried =
        co_await runCommand(runner, runner.wineProgram(), queryArguments, WineOverridesMode::standard, kDebugQuiet,
                            kRegistryCommandTimeoutSeconds, logFile, {}, cancellation);
    if (queried.exitCode != 0)
        throw nonZeroExit(QStringLiteral("wine reg query Lsa"), queried);
    co_return parseLsaRegQuery(queried.output);
}

// Calls the DLL's self-check export through rundll32 and returns the result unjudged. A non-zero
// exit code does not throw here, so the caller must read it.
QCoro::Task<ProcessResult> WineRunner::runLocalAuthSelfCheck(bool sixtyFourBit, QString logFile,
                                                             CancellationToken cancellation) const
{
    // A cold start of the workspace's services comes first; on a loaded
    // machine that alone takes tens of seconds.
    constexpr double kSelfCheckTimeoutSeconds = 120;
    const WineRunner runner = *this;
    // A process can load only DLLs of its own bitness, so the choice of loader decides which build
    // of the DLL is tested. Checking both takes two calls.
    const QString program = sixtyFourBit ? runner.wine64Program() : runner.wineProgram();
    const QStringList arguments = {QStringLiteral("rundll32"), QStringLiteral("cvnlocalauth.dll,cvn_SelfCheck")};
    ProcessResult result = co_await runCommand(runner, program, arguments, WineOverridesMode::standard, kDebugQuiet,
                                               kSelfCheckTimeoutSeconds, logFile, {}, cancellation);
    co_return result;
}

// "reg query" prints each direct subkey as a full path on its own line. Matching the end of the
// line makes the root's spelling irrelevant, and the path in front of the name keeps out value
// lines that merely mention msv1_0 as data.
WineRunner::LsaPackageState WineRunner::parseLsaRegQuery(const QString &output)
{
    LsaPackageState state;
    for (const QString &rawLine : ProcessRunner::splitAtLineSeparators(output)) {
        const QString line = rawLine.trimmed().toLower();
        if (line.endsWith(QLatin1String("\\control\\lsa\\cvnlocalauth")))
            state.hasLocalAuth = true;
        else if (line.endsWith(QLatin1String("\\control\\lsa\\msv1_0")))
            state.hasMSV1_0 = true;
    }
    return state;
}

// Writes machine-wide environment variables that .NET reads at startup: concurrent garbage
// collection off, under both the current and the older prefix, and the Windows thread pool on. The
// first failure throws and leaves the earlier values written; "/f" overwrites, so a full repeat is
// harmless.
QCoro::Task<WineRunner::DotNetGcEnvState> WineRunner::configureDotNetGcEnv(QString logFile,
                                                                           CancellationToken cancellation) const
{
    const WineRunner runner = *this;
    // Plain lists rather than structured bindings: GCC 12 mishandles those
    // across a suspension point.
    const QStringList names = {QStringLiteral("DOTNET_gcConcurrent"), QStringLiteral("COMPlus_gcConcurrent"),
                               QStringLiteral("DOTNET_ThreadPool_UseWindowsThreadPool")};
    // Paired with names by index: both lists must keep the same length and order.
    const QStringList values = {QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1")};
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QStringList arguments = {QStringLiteral("reg"),
                                       QStringLiteral("add"),
                                       kSystemEnvironmentKey,
                                       QStringLiteral("/v"),
                                       names[i],
                                       QStringLiteral("/t"),
                                       QStringLiteral("REG_SZ"),
                                       QStringLiteral("/d"),
                                       values[i],
                                       QStringLiteral("/f")};
        const ProcessResult result =
            co_await runCommand(runner, runner.wineProgram(), arguments, WineOverridesMode::standard, kDebugQuiet,
                                kRegistryCommandTimeoutSeconds, logFile, {}, cancellation);
        if (result.exitCode != 0)
            throw nonZeroExit(QStringLiteral("wine reg add Session Manager\\Environment /v ") + names[i], result);
    }
    auto reading = runner.offlineRegistrySnapshotAsync();
    const OfflineRegistrySnapshot snapshot = co_await std::move(reading);
    co_return snapshot.dotNetGcEnvState;
}

// The header must be the first line for regedit to accept the text, and each bracketed line starts
// the key that the values after it go to. AeDebug appears twice because 64-bit and 32-bit programs
// read separate copies of it.
QString WineRunner::dialogSuppressionPayload()
{
    return joinLines({
        QStringLiteral("Windows Registry Editor Version 5.00"),
        QString(),
        QStringLiteral("[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]"),
        QStringLiteral("\"ShowCrashDialog\"=dword:00000000"),
        QString(),
        QStringLiteral("[HKEY_CURRENT_USER\\Software\\Wine\\DllOverrides]"),
        QStringLiteral("\"mshtml\"=\"\""),
        QStringLiteral("\"winemenubuilder.exe\"=\"\""),
        QString(),
        QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]"),
        QStringLiteral("\"Auto\"=\"1\""),
        QStringLiteral("\"Debugger\"=\"\""),
        QString(),
        QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]"),
        QStringLiteral("\"Auto\"=\"1\""),
        QStringLiteral("\"Debugger\"=\"\""),
        QString(),
        QStringLiteral("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\winebus]"),
        QStringLiteral("\"Enable SDL\"=dword:00000000"),
    });
}

QString WineRunner::fontsAndDisplayPayload(qint64 logPixels)
{
    // Pads to eight hex digits: 96 becomes dword:00000060 and 144 becomes dword:00000090. Eight is
    // a minimum width, not a limit, so logPixels must lie between 0 and ffffffff; a negative or
    // larger number would give more digits than a dword takes.
    const QString logPixelsDword = QStringLiteral("dword:%1").arg(logPixels, 8, 16, QLatin1Char('0'));
    // "Segoe UI Bold" maps to the regular face on purpose.
    const QStringList substitutes = {
        QStringLiteral("\"Segoe UI\"=\"CVN Sans UI\""),
        QStringLiteral("\"Segoe UI Light\"=\"CVN Sans UI Light\""),
        QStringLiteral("\"Segoe UI Semilight\"=\"CVN Sans UI Semilight\""),
        QStringLiteral("\"Segoe UI Semibold\"=\"CVN Sans UI Semibold\""),
        QStringLiteral("\"Segoe UI Bold\"=\"CVN Sans UI\""),
        QStringLiteral("\"Microsoft Sans Serif\"=\"CVN Sans UI\""),
        QStringLiteral("\"MS Shell Dlg\"=\"CVN Sans UI\""),
        QStringLiteral("\"MS Shell Dlg 2\"=\"CVN Sans UI\""),
        QStringLiteral("\"Arial\"=\"Liberation Sans\""),
    };
    // The part of each name before "(TrueType)" has to match the right-hand sides above, or a
    // substitute points to a font that is not registered. Only file names are recorded here; the
    // font files themselves must get into the prefix another way.
    QStringList lines = {
        QStringLiteral("Windows Registry Editor Version 5.00"),
        QString(),
        QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts]"),
        QStringLiteral("\"CVN Sans UI (TrueType)\"=\"cvnsansui.ttf\""),
        QStringLiteral("\"CVN Sans UI Bold (TrueType)\"=\"cvnsansuib.ttf\""),
        QStringLiteral("\"CVN Sans UI Light (TrueType)\"=\"cvnsansuil.ttf\""),
        QStringLiteral("\"CVN Sans UI Semibold (TrueType)\"=\"cvnsansuisb.ttf\""),
        QStringLiteral("\"CVN Sans UI Semilight (TrueType)\"=\"cvnsansuisl.ttf\""),
        QString(),
        QStringLiteral("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]"),
    };
    // The same list goes under two keys, the Windows substitution table and Wine's own replacement
    // table, so a font added to it reaches both.
    lines += substitutes;
    lines += {QString(), QStringLiteral("[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]")};
    lines += substitutes;
    lines += {
        QString(),
        QStringLiteral("[HKEY_CURRENT_USER\\Control Panel\\Desktop]"),
        QStringLiteral("\"LogPixels\"=") + logPixelsDword,
        QStringLiteral("\"FontSmoothing\"=\"2\""),
        QStringLiteral("\"FontSmoothingType\"=dword:00000001"),
        QStringLiteral("\"FontSmoothingGamma\"=dword:00000000"),
        QStringLiteral("\"FontSmoothingOrientation\"=dword:00000001"),
        QString(),
        // In the same import as the value it records, so the two never
        // disagree after a failure.
        QStringLiteral("[HKEY_CURRENT_USER\\Software\\Orvane]"),
        QStringLiteral("\"SetupLogPixels\"=") + logPixelsDword,
    };
    return joinLines(lines);
}

// Writes four sections, two dialog classes in each of two registry views, so that 64-bit and
// 32-bit programs both get the replacement DLL. Each entry sets the key's default value ("@") to
// the DLL and names its threading model.
QString WineRunner::nativeFileDialogPayload()
{
    QStringList lines = {QStringLiteral("Windows Registry Editor Version 5.00")};
    // Both roots end in a backslash because the class id is appended directly.
    const QString classesRoots[] = {QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\"),
                                    QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Classes\\Wow6432Node\\CLSID\\")};
    for (const QString &root : classesRoots) {
        for (const QString &classId : {kFileOpenDialogClass, kFileSaveDialogClass}) {
            // Each backslash of the path is escaped twice, once for C++ and once for the .reg
            // format, so four here become one in the registry. The system32 path serves both
            // views, since a 32-bit process is redirected from there to its own system folder;
            // each bitness therefore needs its own build of the DLL in place.
            lines += {
                QString(),
                QLatin1Char('[') + root + classId + QStringLiteral("\\InprocServer32]"),
                QStringLiteral("@=\"C:\\\\windows\\\\system32\\\\cvnfiledialog.dll\""),
                QStringLiteral("\"ThreadingModel\"=\"Apartment\""),
            };
        }
    }
    return joinLines(lines);
}
