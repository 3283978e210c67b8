/*
 * Answers questions about a Wine prefix by scanning its two text hives with small readers, which
 * learn from header lines which key they are in and pick up values from the lines that follow.
 * read() goes through a process-wide cache keyed by the path and both file stamps, and threads
 * that ask for the same key at once share one reading through a future. fromHiveTexts() does the
 * whole parse, while the parseSystemReg and parseUserReg functions answer one question each. A new
 * setting needs a reader, a place in a scanHive() call and a copy into the snapshot.
 */
#include "Foundation/OfflineRegistrySnapshot.h"

#include "Foundation/RegistryHiveParser.h"

#include <QFile>

#include <limits>
#include <new>

using namespace RegistryHiveParser;

namespace {

// Hive files store key path separators as two backslash characters, so every
// needle below that crosses a key level contains "\\" in the raw string.
constexpr QByteArrayView kHiveHeaderLine = "WINE REGISTRY Version 2";
constexpr QByteArrayView kUpdaterServiceNeedle = R"(services\\nexusupdateraws)";

// The closing bracket is part of the needle, so a subkey such as "...\\full\\1033]" does not
// match. The start of the path is left open, which also admits the Wow6432Node view of the key.
constexpr QByteArrayView kDotNetFullKeyNeedle = R"(net framework setup\\ndp\\v4\\full])";
constexpr QByteArrayView kDotNetReleaseDword = R"("release"=dword:)";

// These suffixes leave out the root and the control set, so the key counts under whichever control
// set the hive stores it.
constexpr QByteArrayView kLsaLocalAuthSuffix = R"(\\control\\lsa\\cvnlocalauth)";
constexpr QByteArrayView kLsaMsv10Suffix = R"(\\control\\lsa\\msv1_0)";

constexpr QByteArrayView kEnvironmentSuffix = R"(\\control\\session manager\\environment)";

// Headers that are matched from the start carry both brackets: the closing one keeps subkeys out,
// and whatever Wine writes after it, such as the modification time, does not matter.
constexpr QByteArrayView kFontSubstitutesHeader = R"([software\\microsoft\\windows nt\\currentversion\\fontsubstitutes])";
constexpr QByteArrayView kSubstituteFontName = "CVN Sans UI";

constexpr QByteArrayView kOrvaneHeader = R"([software\\orvane])";
constexpr QByteArrayView kSetupLogPixelsDword = R"("setuplogpixels"=dword:)";
constexpr QByteArrayView kDesktopHeader = R"([control panel\\desktop])";
// The opening quote belongs to the needle; without it "SetupLogPixels" could be taken for this
// value by a looser search.
constexpr QByteArrayView kLogPixelsDword = R"("logpixels"=dword:)";
constexpr QByteArrayView kFontSmoothingTypeDword = R"("fontsmoothingtype"=dword:)";

constexpr QByteArrayView kAeDebugHeader = R"([software\\microsoft\\windows nt\\currentversion\\aedebug])";

constexpr QByteArrayView kWineDbgHeader = R"([software\\wine\\winedbg])";
constexpr QByteArrayView kDllOverridesHeader = R"([software\\wine\\dlloverrides])";
constexpr QByteArrayView kShowCrashDialogDword = R"("showcrashdialog"=dword:)";

constexpr QByteArrayView kWinebusCurrentHeader = R"([system\\currentcontrolset\\services\\winebus])";
constexpr QByteArrayView kWinebusControlSet001Header = R"([system\\controlset001\\services\\winebus])";
constexpr QByteArrayView kEnableSdlDword = R"("enable sdl"=dword:)";

constexpr QByteArrayView kFileOpenDialogNativeHeader =
    R"([software\\classes\\clsid\\{dc1c5a9c-e88a-4dde-a5a1-60f82a20aef7}\\inprocserver32])";
constexpr QByteArrayView kFileSaveDialogNativeHeader =
    R"([software\\classes\\clsid\\{c0b4e2f3-ba21-4773-8dba-335ec946eb8b}\\inprocserver32])";
constexpr QByteArrayView kFileOpenDialogWowHeader =
    R"([software\\classes\\wow6432node\\clsid\\{dc1c5a9c-e88a-4dde-a5a1-60f82a20aef7}\\inprocserver32])";
constexpr QByteArrayView kFileSaveDialogWowHeader =
    R"([software\\classes\\wow6432node\\clsid\\{c0b4e2f3-ba21-4773-8dba-335ec946eb8b}\\inprocserver32])";
constexpr QByteArrayView kFileDialogDllName = "cvnfiledialog.dll";

// Built on first use and kept for the life of the process, so the full parse and
// parseSystemRegUpdaterInstalled() share one needle and may hold its address.
const HiveNeedle &updaterServiceNeedle()
{
    static const HiveNeedle needle(kUpdaterServiceNeedle);
    return needle;
}

// Turns the view from parseRegStringValue() into a QString that owns its text, so the readers'
// results outlive the hive bytes. An empty value gives an empty string, while a line for another
// name gives nullopt.
std::optional<QString> stringValue(QByteArrayView line, QByteArrayView key)
{
    if (const auto value = OfflineRegistrySnapshot::parseRegStringValue(line, key))
        return QString::fromUtf8(*value);
    return std::nullopt;
}

// Finds the Release number in a key that may occur twice, natively and under Wow6432Node. Once a
// number is held, active() turns false and later sections change nothing; a Release line that
// fails to parse leaves the search open.
struct DotNetReleaseReader {
    bool inSection = false;
    std::optional<qint64> release;

    bool active() const { return inSection && !release; }

    void onHeader(const HeaderLine &header) { inSection = header.contains(kDotNetFullKeyNeedle); }
    void onValue(QByteArrayView line)
    {
        // The first Release line that parses answers; later ones are not read.
        if (!inSection || release || !startsWithIgnoringCase(line, kDotNetReleaseDword))
            return;
        release = OfflineRegistrySnapshot::parseRegDWORDNumber(line);
    }
};

// The mere existence of the two keys is the answer, so the work is done in onHeader() and active()
// stays false: no value line is of interest. A flag once set is not cleared by later headers.
struct LsaReader {
    LsaPackageState state;

    bool active() const { return false; }

    void onHeader(const HeaderLine &header)
    {
        if (header.keyPathEndsWith(kLsaLocalAuthSuffix))
            state.hasLocalAuth = true;
        else if (header.keyPathEndsWith(kLsaMsv10Suffix))
            state.hasMSV1_0 = true;
    }
    void onValue(QByteArrayView) {}
};

// Collects the three variables from any key with the environment suffix. If several control sets
// hold one, the last string read wins, and a variable that never appears stays nullopt.
struct DotNetGcEnvReader {
    bool inSection = false;
    DotNetGcEnvState state;

    bool active() const { return inSection; }

    void onHeader(const HeaderLine &header)
    {
        inSection = header.keyPathEndsWith(kEnvironmentSuffix);
    }
    void onValue(QByteArrayView line)
    {
        if (!inSection)
            return;
        if (auto v = stringValue(line, "DOTNET_gcConcurrent"))
            state.dotnetGcConcurrent = std::move(v);
        else if (auto v = stringValue(line, "COMPlus_gcConcurrent"))
            state.complusGcConcurrent = std::move(v);
        else if (auto v = stringValue(line, "DOTNET_ThreadPool_UseWindowsThreadPool"))
            state.dotnetUseWindowsThreadPool = std::move(v);
    }
};

// Keeps the replacement face names as they are stored; whether they name the expected font is
// decided later, in fromHiveTexts().
struct FontSubstitutesReader {
    bool inSection = false;
    OfflineRegistrySnapshot::FontSubstitutes result;

    bool active() const { return inSection; }

    void onHeader(const HeaderLine &header) { inSection = header.startsWith(kFontSubstitutesHeader); }
    void onValue(QByteArrayView line)
    {
        if (!inSection)
            return;
        if (auto v = stringValue(line, "Segoe UI"))
            result.segoeUI = std::move(v);
        else if (auto v = stringValue(line, "Microsoft Sans Serif"))
            result.msSansSerif = std::move(v);
    }
};

// Reads two keys of the user hive in one pass, with the section deciding which names count. A
// number that does not parse leaves the earlier result alone. For example,
// "LogPixels"=dword:00000090 under the desktop key gives 144.
struct DisplaySettingsReader {
    enum class Section { none, orvane, desktop } section = Section::none;
    OfflineRegistrySnapshot::UserDisplaySettings result;

    bool active() const { return section != Section::none; }

    void onHeader(const HeaderLine &header)
    {
        if (header.startsWith(kOrvaneHeader))
            section = Section::orvane;
        else if (header.startsWith(kDesktopHeader))
            section = Section::desktop;
        else
            section = Section::none;
    }
    void onValue(QByteArrayView line)
    {
        if (section == Section::orvane) {
            if (startsWithIgnoringCase(line, kSetupLogPixelsDword)) {
                if (const auto n = OfflineRegistrySnapshot::parseRegDWORDNumber(line))
                    result.setupLogPixels = n;
            }
        } else if (section == Section::desktop) {
            if (startsWithIgnoringCase(line, kLogPixelsDword)) {
                if (const auto n = OfflineRegistrySnapshot::parseRegDWORDNumber(line))
                    result.logPixels = n;
            } else if (startsWithIgnoringCase(line, kFontSmoothingTypeDword)) {
                if (const auto n = OfflineRegistrySnapshot::parseRegDWORDNumber(line))
                    result.fontSmoothingType = n;
            }
        }
    }
};

// A Debugger value that is present but empty is stored as an empty string and not as nullopt.
// WineDialogPolicyState::isConfigured() depends on that difference.
struct AeDebugReader {
    bool inSection = false;
    OfflineRegistrySnapshot::AeDebugValues result;

    bool active() const { return inSection; }

    void onHeader(const HeaderLine &header) { inSection = header.startsWith(kAeDebugHeader); }
    void onValue(QByteArrayView line)
    {
        if (!inSection)
            return;
        if (auto v = stringValue(line, "Auto"))
            result.autoValue = std::move(v);
        else if (auto v = stringValue(line, "Debugger"))
            result.debugger = std::move(v);
    }
};

// Covers the crash-dialog number and the two module overrides. "mshtml"="" sets mshtmlDisabled and
// "mshtml"="native" clears it again, so the last line for a module decides; with no line the flag
// keeps its default, false.
struct WineDialogsReader {
    enum class Section { none, debugger, overrides } section = Section::none;
    OfflineRegistrySnapshot::UserWineDialogs result;

    bool active() const { return section != Section::none; }

    void onHeader(const HeaderLine &header)
    {
        if (header.startsWith(kWineDbgHeader))
            section = Section::debugger;
        else if (header.startsWith(kDllOverridesHeader))
            section = Section::overrides;
        else
            section = Section::none;
    }
    void onValue(QByteArrayView line)
    {
        if (section == Section::debugger) {
            if (startsWithIgnoringCase(line, kShowCrashDialogDword)) {
                if (const auto n = OfflineRegistrySnapshot::parseRegDWORDNumber(line))
                    result.showCrashDialog = n;
            }
        } else if (section == Section::overrides) {
            // An empty override value disables the module.
            if (const auto v = OfflineRegistrySnapshot::parseRegStringValue(line, "mshtml"))
                result.mshtmlDisabled = v->isEmpty();
            else if (const auto v = OfflineRegistrySnapshot::parseRegStringValue(line, "winemenubuilder.exe"))
                result.winemenubuilderDisabled = v->isEmpty();
        }
    }
};

// Accepts the service key under either control-set name, and the last matching line read decides.
// Here a number that does not parse counts as "not disabled" and resets the flag, unlike in the
// display reader, where it is passed over.
struct WinebusReader {
    bool inSection = false;
    bool sdlDisabled = false;

    bool active() const { return inSection; }

    void onHeader(const HeaderLine &header)
    {
        inSection = header.startsWith(kWinebusCurrentHeader)
            || header.startsWith(kWinebusControlSet001Header);
    }
    void onValue(QByteArrayView line)
    {
        if (!inSection || !startsWithIgnoringCase(line, kEnableSdlDword))
            return;
        const auto n = OfflineRegistrySnapshot::parseRegDWORDNumber(line);
        sdlDisabled = n && *n == 0;
    }
};

// The header selects which of the four flags the next default value sets, by way of a pointer to
// member. Any other header resets it to null, so a default value of an unrelated key cannot touch
// the state.
struct NativeFileDialogReader {
    bool NativeFileDialogState::*section = nullptr;
    NativeFileDialogState state;

    bool active() const { return section != nullptr; }

    void onHeader(const HeaderLine &header)
    {
        if (header.startsWith(kFileOpenDialogNativeHeader))
            section = &NativeFileDialogState::open64Registered;
        else if (header.startsWith(kFileSaveDialogNativeHeader))
            section = &NativeFileDialogState::save64Registered;
        else if (header.startsWith(kFileOpenDialogWowHeader))
            section = &NativeFileDialogState::open32Registered;
        else if (header.startsWith(kFileSaveDialogWowHeader))
            section = &NativeFileDialogState::save32Registered;
        else
            section = nullptr;
    }
    void onValue(QByteArrayView line)
    {
        // The key's default value: any path that names the DLL counts.
        if (!section || !line.startsWith(QByteArrayView(R"(@=")")) || !line.endsWith('"'))
            return;
        // A later default value that names another DLL clears the flag again. A match inside a
        // longer path is enough, as in @="C:\\windows\\system32\\cvnfiledialog.dll".
        state.*section = containsIgnoringCase(line, kFileDialogDllName);
    }
};

// Takes both letter cases and leaves `value` untouched when the character is not a hexadecimal
// digit.
bool hexDigitValue(char c, unsigned &value)
{
    if (c >= '0' && c <= '9')
        value = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        value = unsigned(c - 'A' + 10);
    else
        return false;
    return true;
}

// A file that cannot be opened reads like an empty one. withHiveFirstLine() then turns it away,
// and the snapshot gets its defaults.
QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Both hives read and parsed; nothing when memory ran out on a giant file,
// which the caller answers with the defaults rather than an exception.
std::optional<OfflineRegistrySnapshot> readHives(const QString &prefixPath) noexcept
{
    // Running out of memory is the one exception handled here; because of noexcept, any other
    // would end the process.
    try {
        const QByteArray system = readWholeFile(prefixPath + QStringLiteral("/system.reg"));
        const QByteArray user = readWholeFile(prefixPath + QStringLiteral("/user.reg"));
        // Both buffers die when this returns, so the snapshot must not keep views into them.
        return OfflineRegistrySnapshot::fromHiveTexts(system, user);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// The text when its first line is Wine's, else an empty view: Wine refuses
// to load a hive whose first line is not its header, so such a file holds
// nothing as far as the workspace is concerned.
QByteArrayView withHiveFirstLine(QByteArrayView raw)
{
    // A text without a line break is a single line, so a file that holds the bare header still
    // passes. The result is a view into `raw`, which must stay alive as long as it is used.
    qsizetype firstLineEnd = raw.indexOf('\n');
    if (firstLineEnd < 0)
        firstLineEnd = raw.size();
    const QByteArrayView firstLine = raw.first(firstLineEnd);
    // Two tests are needed: the first refuses anything in front of the header, which trimming
    // might hide, and the second refuses a longer line such as "WINE REGISTRY Version 20".
    if (!firstLine.startsWith(kHiveHeaderLine)
        || trimmedEdges(firstLine.begin(), firstLine.end()) != kHiveHeaderLine)
        return {};
    return raw;
}

} // namespace

// A missing variable compares unequal to any string, so all three must be present as well as
// right.
bool DotNetGcEnvState::isConfigured() const
{
    return dotnetGcConcurrent == QStringLiteral("0") && complusGcConcurrent == QStringLiteral("0")
        && dotnetUseWindowsThreadPool == QStringLiteral("1");
}

bool DisplayFontState::isReady() const
{
    // The bare setupLogPixels test asks whether a value was recorded, not whether it is nonzero.
    // Without it, two missing values would compare equal and pass; with it, 144 against 144 passes
    // and 96 against 144 does not.
    return hasSegoeUISubstitute && hasMSSansSerifSubstitute && setupLogPixels && logPixels == setupLogPixels
        && fontSmoothingType == 1;
}

// A missing ShowCrashDialog is not equal to 0, so Wine's default does not count as configured.
// Debugger is tested for presence before isEmpty() is called on it.
bool WineDialogPolicyState::isConfigured() const
{
    return showCrashDialog == 0 && aeDebugAuto == QStringLiteral("1") && aeDebugDebugger
        && aeDebugDebugger->isEmpty() && mshtmlDisabled && winemenubuilderDisabled && winebusSDLDisabled;
}

OfflineRegistrySnapshot OfflineRegistrySnapshot::read(const QString &prefixPath)
{
    const QString systemPath = prefixPath + QStringLiteral("/system.reg");
    const QString userPath = prefixPath + QStringLiteral("/user.reg");
    // The stamps are taken before the files are read. If a hive changes during the reading, the
    // result is filed under the old stamps, and the next call builds a different key and reads
    // again.
    const WineRegistryCacheKey key{prefixPath, FileStatStamp::of(systemPath), FileStatStamp::of(userPath)};

    WineRegistryCache &cache = WineRegistryCache::shared();
    if (auto cached = cache.get(key))
        return *std::move(cached);

    std::promise<OfflineRegistrySnapshot> reading;
    // When another thread is already reading this key, block until its result is there and return
    // a copy; the promise made above is then dropped unused.
    if (auto other = cache.beginReading(key, reading.get_future().share()))
        return other->get();
    // From here on other threads may be waiting, so every way out has to pass endReading() and
    // set_value(). A promise destroyed without a value makes their get() throw, and an entry left
    // behind would pass that on to later callers.
    std::optional<OfflineRegistrySnapshot> snapshot = readHives(prefixPath);
    // A reading that ran out of memory is not cached: this call and those waiting on it get the
    // defaults, and the next call tries again.
    if (snapshot)
        cache.set(*snapshot, key);
    // Comes after cache.set(), so a thread that starts now finds the snapshot in the cache. In the
    // opposite order it could find neither the snapshot nor the reading and parse the files once
    // more.
    cache.endReading(key);
    reading.set_value(snapshot.value_or(OfflineRegistrySnapshot{}));
    return snapshot.value_or(OfflineRegistrySnapshot{});
}

OfflineRegistrySnapshot OfflineRegistrySnapshot::readUncached(const QString &prefixPath)
{
    return readHives(prefixPath).value_or(OfflineRegistrySnapshot{});
}

// Each hive is scanned a single time, with all its readers fed from the same pass. The updater
// question is answered by the needle search that runs along with the system pass.
OfflineRegistrySnapshot OfflineRegistrySnapshot::fromHiveTexts(QByteArrayView systemReg, QByteArrayView userReg)
{
    const QByteArrayView system = withHiveFirstLine(systemReg);
    const QByteArrayView user = withHiveFirstLine(userReg);

    DotNetReleaseReader dotNet;
    LsaReader lsa;
    DotNetGcEnvReader gcEnv;
    FontSubstitutesReader fonts;
    AeDebugReader aeDebug;
    WinebusReader winebus;
    NativeFileDialogReader fileDialog;
    const bool updaterInstalled =
        scanHive(system, &updaterServiceNeedle(), true, dotNet, lsa, gcEnv, fonts, aeDebug, winebus, fileDialog);

    DisplaySettingsReader display;
    WineDialogsReader dialogs;
    scanHive(user, nullptr, true, display, dialogs);

    // A substitute counts if it names the expected font in any letter case; a missing one does not
    // count.
    const auto isSubstituteFont = [](const std::optional<QString> &face) {
        return face && face->compare(QLatin1StringView(kSubstituteFontName.data(), kSubstituteFontName.size()),
                                     Qt::CaseInsensitive) == 0;
    };

    OfflineRegistrySnapshot snapshot;
    // The number is stored as found. Nothing here compares it with a minimum version, so that is
    // left to whoever uses the snapshot.
    snapshot.dotNet48Release = dotNet.release;
    snapshot.updaterInstalled = updaterInstalled;
    snapshot.lsaPackageState = lsa.state;
    snapshot.dotNetGcEnvState = gcEnv.state;
    snapshot.displayFontState.hasSegoeUISubstitute = isSubstituteFont(fonts.result.segoeUI);
    snapshot.displayFontState.hasMSSansSerifSubstitute = isSubstituteFont(fonts.result.msSansSerif);
    snapshot.displayFontState.logPixels = display.result.logPixels;
    snapshot.displayFontState.setupLogPixels = display.result.setupLogPixels;
    snapshot.displayFontState.fontSmoothingType = display.result.fontSmoothingType;
    snapshot.dialogPolicyState.aeDebugAuto = aeDebug.result.autoValue;
    snapshot.dialogPolicyState.aeDebugDebugger = aeDebug.result.debugger;
    snapshot.dialogPolicyState.showCrashDialog = dialogs.result.showCrashDialog;
    snapshot.dialogPolicyState.mshtmlDisabled = dialogs.result.mshtmlDisabled;
    snapshot.dialogPolicyState.winemenubuilderDisabled = dialogs.result.winemenubuilderDisabled;
    snapshot.dialogPolicyState.winebusSDLDisabled = winebus.sdlDisabled;
    snapshot.nativeFileDialogState = fileDialog.state;
    return snapshot;
}

// The cheap first-line test comes first, so a foreign file is turned away before its whole text is
// checked for UTF-8.
QByteArrayView OfflineRegistrySnapshot::usableHiveText(QByteArrayView raw)
{
    const QByteArrayView text = withHiveFirstLine(raw);
    return text.isValidUtf8() ? text : QByteArrayView();
}

// This and the functions below run a single reader over the text they are given. They do not call
// withHiveFirstLine() themselves, as fromHiveTexts() does before it scans.
std::optional<qint64> OfflineRegistrySnapshot::parseSystemRegDotNetRelease(QByteArrayView systemReg)
{
    DotNetReleaseReader reader;
    scanHive(systemReg, reader);
    return reader.release;
}

// No reader is passed: whether the needle is found is the whole answer.
bool OfflineRegistrySnapshot::parseSystemRegUpdaterInstalled(QByteArrayView systemReg)
{
    return scanHive(systemReg, &updaterServiceNeedle(), false);
}

LsaPackageState OfflineRegistrySnapshot::parseSystemRegLsa(QByteArrayView systemReg)
{
    LsaReader reader;
    scanHive(systemReg, reader);
    return reader.state;
}

DotNetGcEnvState OfflineRegistrySnapshot::parseSystemRegDotNetGcEnv(QByteArrayView systemReg)
{
    DotNetGcEnvReader reader;
    scanHive(systemReg, reader);
    return reader.state;
}

OfflineRegistrySnapshot::FontSubstitutes OfflineRegistrySnapshot::parseSystemRegFontSubstitutes(QByteArrayView systemReg)
{
    FontSubstitutesReader reader;
    scanHive(systemReg, reader);
    return reader.result;
}

OfflineRegistrySnapshot::UserDisplaySettings OfflineRegistrySnapshot::parseUserRegDisplaySettings(QByteArrayView userReg)
{
    DisplaySettingsReader reader;
    scanHive(userReg, reader);
    return reader.result;
}

OfflineRegistrySnapshot::AeDebugValues OfflineRegistrySnapshot::parseSystemRegAeDebug(QByteArrayView systemReg)
{
    AeDebugReader reader;
    scanHive(systemReg, reader);
    return reader.result;
}

OfflineRegistrySnapshot::UserWineDialogs OfflineRegistrySnapshot::parseUserRegWineDialogs(QByteArrayView userReg)
{
    WineDialogsReader reader;
    scanHive(userReg, reader);
    return reader.result;
}

bool OfflineRegistrySnapshot::parseSystemRegWinebusSDLDisabled(QByteArrayView systemReg)
{
    WinebusReader reader;
    scanHive(systemReg, reader);
    return reader.sdlDisabled;
}

NativeFileDialogState OfflineRegistrySnapshot::parseSystemRegNativeFileDialog(QByteArrayView systemReg)
{
    NativeFileDialogReader reader;
    scanHive(systemReg, reader);
    return reader.state;
}

std::optional<QByteArrayView> OfflineRegistrySnapshot::parseRegStringValue(QByteArrayView line, QByteArrayView key)
{
    // The pattern is "<key>"=" ; the value runs from there to the line's last
    // character, which must be a double quote.
    const qsizetype patternLength = key.size() + 4;
    // The extra character is the closing quote. "Auto"=" has 8 characters and needs 9, so its
    // opening quote cannot double as the closing one. The test also keeps the slices below within
    // the line.
    if (line.size() < patternLength + 1)
        return std::nullopt;
    if (line[0] != '"' || !equalsIgnoringCase(line.sliced(1, key.size()), key)
        || line.sliced(1 + key.size(), 3) != QByteArrayView(R"("=")") || line.back() != '"')
        return std::nullopt;
    // A view into `line`, valid as long as the hive text is. For "Auto"="1", 10 characters long,
    // this takes one character from position 8; for "Auto"="" it takes none, giving an empty value
    // and not nullopt.
    return line.sliced(patternLength, line.size() - patternLength - 1);
}

std::optional<qint64> OfflineRegistrySnapshot::parseRegDWORDNumber(QByteArrayView line)
{
    // The last non-empty piece after splitting at ":".
    qsizetype end = line.size();
    // Colons at the end are dropped first, so the piece found below has at least one character. A
    // line without any colon is one piece as a whole and fails at its first character that is not
    // a hexadecimal digit.
    while (end > 0 && line[end - 1] == ':')
        --end;
    if (end == 0)
        return std::nullopt;
    qsizetype start = end;
    while (start > 0 && line[start - 1] != ':')
        --start;
    QByteArrayView piece = line.sliced(start, end - start);

    bool negative = false;
    if (!piece.isEmpty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece = piece.sliced(1);
    }
    if (piece.isEmpty())
        return std::nullopt;
    // The limit is 2^63, one more than the largest qint64, because the magnitude of the smallest
    // qint64 has to fit.
    constexpr quint64 kMagnitudeLimit = quint64(std::numeric_limits<qint64>::max()) + 1;
    quint64 magnitude = 0;
    for (const char c : piece) {
        unsigned digit = 0;
        // Checked before the shift: a magnitude of at most 2^59 grows to at most 2^63 + 15, which
        // fits in 64 bits, and the test after the shift then applies the exact limit. Leading
        // zeros cost nothing, so the length of the piece is not limited.
        if (!hexDigitValue(c, digit) || magnitude > (kMagnitudeLimit >> 4))
            return std::nullopt;
        magnitude = (magnitude << 4) | digit;
        if (magnitude > kMagnitudeLimit)
            return std::nullopt;
    }
    // 2^63 does not fit in a qint64, so it cannot be converted and then negated; the smallest
    // value is returned directly.
    if (negative)
        return magnitude == kMagnitudeLimit ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    // Without a sign, 7fffffffffffffff is the largest number accepted. A DWORD of ffffffff gives
    // 4294967295, not -1.
    if (magnitude == kMagnitudeLimit)
        return std::nullopt;
    return qint64(magnitude);
}

// Hashes the same three fields that operator== compares, so equal keys hash alike. A field added
// to the key should enter both.
size_t qHash(const WineRegistryCacheKey &key, size_t seed) noexcept
{
    return qHashMulti(seed, key.prefixPath, key.systemStamp, key.userStamp);
}

// Initialisation of a local static is thread-safe, so the first calls may come from several
// threads at once.
WineRegistryCache &WineRegistryCache::shared()
{
    static WineRegistryCache cache;
    return cache;
}

// Lookup and insertion happen under one lock, so two callers with the same key cannot both
// register. The caller waits on the returned copy after the lock is released. With nullopt the
// reading is the caller's own, and it must call endReading() and fulfil the promise.
std::optional<std::shared_future<OfflineRegistrySnapshot>>
WineRegistryCache::beginReading(const WineRegistryCacheKey &key, std::shared_future<OfflineRegistrySnapshot> reading)
{
    const std::lock_guard guard(m_readingsLock);
    const auto it = m_readings.constFind(key);
    if (it != m_readings.constEnd())
        return *it;
    m_readings.insert(key, std::move(reading));
    return std::nullopt;
}

// Removing the entry does not disturb those already waiting: they hold their own copies of the
// shared future, which keep the result alive.
void WineRegistryCache::endReading(const WineRegistryCacheKey &key)
{
    const std::lock_guard guard(m_readingsLock);
    m_readings.remove(key);
}
