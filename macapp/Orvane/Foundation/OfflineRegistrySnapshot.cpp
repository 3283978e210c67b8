#include "Foundation/OfflineRegistrySnapshot.h"

#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

// Hive files store key path separators as two backslash characters, so every
// needle below that crosses a key level contains "\\" in the raw string.
constexpr QByteArrayView kHiveHeaderLine = "WINE REGISTRY Version 2";
constexpr QByteArrayView kUpdaterServiceNeedle = R"(Services\\NexusUpdaterAWS)";

constexpr QByteArrayView kDotNetFullKeyNeedle = R"(net framework setup\\ndp\\v4\\full])";
constexpr QByteArrayView kDotNetReleaseDword = R"("release"=dword:)";

constexpr QByteArrayView kLsaLocalAuthSuffix = R"(\\control\\lsa\\cvnlocalauth)";
constexpr QByteArrayView kLsaMsv10Suffix = R"(\\control\\lsa\\msv1_0)";

constexpr QByteArrayView kEnvironmentSuffix = R"(\\control\\session manager\\environment)";

constexpr QByteArrayView kFontSubstitutesHeader = R"([software\\microsoft\\windows nt\\currentversion\\fontsubstitutes])";
constexpr QByteArrayView kSubstituteFontName = "CVN Sans UI";

constexpr QByteArrayView kMacDriverHeader = R"([software\\wine\\mac driver])";
constexpr QByteArrayView kDesktopHeader = R"([control panel\\desktop])";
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

// Case-insensitive comparisons go as far as ASCII letters: every needle is
// ASCII, and Wine writes every other character of a key or value as an escape.
constexpr char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

// `lowerNeedle` is written in lower case.
bool startsWithIgnoringCase(QByteArrayView text, QByteArrayView lowerNeedle)
{
    if (text.size() < lowerNeedle.size())
        return false;
    for (qsizetype i = 0; i < lowerNeedle.size(); ++i) {
        if (lowerAscii(text[i]) != lowerNeedle[i])
            return false;
    }
    return true;
}

// Horspool search with case folding that shifts by the window's last two
// characters, its table built once per needle: the updater needle is looked
// for in the whole machine hive and the .NET needle in each of its thousands
// of headers, and single letters of these needles are too common in a hive to
// shift far.
class CaseInsensitiveSearcher {
public:
    explicit CaseInsensitiveSearcher(QByteArrayView needle)
        : m_needle(needle.toByteArray().toLower())
    {
        const qsizetype n = m_needle.size();
        Q_ASSERT(n >= 2 && n < 256);
        m_shift.fill(quint8(n - 1));
        for (qsizetype i = 0; i + 2 < n; ++i)
            m_shift[bigram(m_needle[i], m_needle[i + 1])] = quint8(n - 2 - i);
        m_shiftAfterCheck = m_shift[bigram(m_needle[n - 2], m_needle[n - 1])];
        m_shift[bigram(m_needle[n - 2], m_needle[n - 1])] = 0;
    }

    bool foundIn(QByteArrayView text) const
    {
        const qsizetype n = m_needle.size();
        const char *data = text.data();
        const char *needle = m_needle.constData();
        for (qsizetype pos = 0; pos + n <= text.size();) {
            const quint8 shift = m_shift[bigram(data[pos + n - 2], data[pos + n - 1])];
            if (shift != 0) {
                pos += shift;
                continue;
            }
            qsizetype i = n - 3;
            while (i >= 0 && lowerAscii(data[pos + i]) == needle[i])
                --i;
            if (i < 0)
                return true;
            pos += m_shiftAfterCheck;
        }
        return false;
    }

private:
    static size_t bigram(char a, char b)
    {
        return (size_t(static_cast<unsigned char>(lowerAscii(a))) << 8) | static_cast<unsigned char>(lowerAscii(b));
    }

    QByteArray m_needle;
    std::array<quint8, 65536> m_shift;
    quint8 m_shiftAfterCheck = 1;
};

const CaseInsensitiveSearcher &updaterServiceSearcher()
{
    static const CaseInsensitiveSearcher searcher(kUpdaterServiceNeedle);
    return searcher;
}

const CaseInsensitiveSearcher &dotNetFullKeySearcher()
{
    static const CaseInsensitiveSearcher searcher(kDotNetFullKeyNeedle);
    return searcher;
}

const CaseInsensitiveSearcher &fileDialogDllSearcher()
{
    static const CaseInsensitiveSearcher searcher(kFileDialogDllName);
    return searcher;
}

// Line breaks are LF, VT, FF and CR plus the Unicode separators NEL (C2 85),
// LS (E2 80 A8) and PS (E2 80 A9). The table marks the bytes that may start one.
constexpr std::array<bool, 256> makeBreakStartTable()
{
    std::array<bool, 256> table{};
    table['\n'] = table['\v'] = table['\f'] = table['\r'] = true;
    table[0xC2] = table[0xE2] = true;
    return table;
}
constexpr std::array<bool, 256> kBreakStart = makeBreakStartTable();

// The length of the line break at `p`, or 0 when there is none.
qsizetype lineBreakLengthAt(const char *p, const char *end)
{
    const auto b0 = static_cast<unsigned char>(p[0]);
    if (b0 < 0x80)
        return 1;
    if (b0 == 0xC2)
        return (end - p >= 2 && static_cast<unsigned char>(p[1]) == 0x85) ? 2 : 0;
    if (end - p >= 3 && static_cast<unsigned char>(p[1]) == 0x80) {
        const auto b2 = static_cast<unsigned char>(p[2]);
        if (b2 == 0xA8 || b2 == 0xA9)
            return 3;
    }
    return 0;
}

constexpr bool isAsciiSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unicode white space other than ASCII, as UTF-8: NEL, NBSP, OGHAM SPACE MARK,
// U+2000..U+200A, LS, PS, NNBSP, MMSP and IDEOGRAPHIC SPACE.
bool isUnicodeSpace(const unsigned char *s, qsizetype len)
{
    if (len == 2)
        return s[0] == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0);
    if (len != 3)
        return false;
    if (s[0] == 0xE1)
        return s[1] == 0x9A && s[2] == 0x80;
    if (s[0] == 0xE2) {
        if (s[1] == 0x80)
            return (s[2] >= 0x80 && s[2] <= 0x8A) || s[2] == 0xA8 || s[2] == 0xA9 || s[2] == 0xAF;
        return s[1] == 0x81 && s[2] == 0x9F;
    }
    return s[0] == 0xE3 && s[1] == 0x80 && s[2] == 0x80;
}

QByteArrayView trimmed(const char *begin, const char *end)
{
    while (begin < end) {
        const auto c = static_cast<unsigned char>(*begin);
        if (isAsciiSpace(c)) {
            ++begin;
        } else if (c >= 0x80 && end - begin >= 2 && isUnicodeSpace(reinterpret_cast<const unsigned char *>(begin), 2)) {
            begin += 2;
        } else if (c >= 0x80 && end - begin >= 3 && isUnicodeSpace(reinterpret_cast<const unsigned char *>(begin), 3)) {
            begin += 3;
        } else {
            break;
        }
    }
    while (end > begin) {
        const auto c = static_cast<unsigned char>(end[-1]);
        if (isAsciiSpace(c)) {
            --end;
        } else if (c >= 0x80 && end - begin >= 2 && isUnicodeSpace(reinterpret_cast<const unsigned char *>(end - 2), 2)) {
            end -= 2;
        } else if (c >= 0x80 && end - begin >= 3 && isUnicodeSpace(reinterpret_cast<const unsigned char *>(end - 3), 3)) {
            end -= 3;
        } else {
            break;
        }
    }
    return QByteArrayView(begin, end - begin);
}

// Whether any of the eight bytes at `p` is below 0x0E (LF, VT, FF and CR are
// 0x0A..0x0D) or not ASCII. Tabs give a harmless false positive.
bool mayHoldBreak(const char *p)
{
    quint64 word;
    std::memcpy(&word, p, sizeof word);
    constexpr quint64 kOnes = 0x0101010101010101ULL;
    constexpr quint64 kHighBits = 0x8080808080808080ULL;
    return ((word - 0x0E * kOnes) | word) & kHighBits;
}

bool isAllAscii(QByteArrayView text)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    quint64 acc[4] = {0, 0, 0, 0};
    for (; end - p >= 32; p += 32) {
        quint64 words[4];
        std::memcpy(words, p, sizeof words);
        for (int i = 0; i < 4; ++i)
            acc[i] |= words[i];
    }
    quint64 all = acc[0] | acc[1] | acc[2] | acc[3];
    for (; p < end; ++p)
        all |= static_cast<unsigned char>(*p);
    return (all & 0x8080808080808080ULL) == 0;
}

// Calls `onLine` with every line of the text, trimmed.
template <typename OnLine>
void forEachTrimmedLine(QByteArrayView text, OnLine &&onLine)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    const char *lineStart = p;
    while (p < end) {
        // Skip eight bytes at a time while none of them can start a break.
        while (end - p >= 8 && !mayHoldBreak(p))
            p += 8;
        if (p == end)
            break;
        if (!kBreakStart[static_cast<unsigned char>(*p)]) {
            ++p;
            continue;
        }
        const qsizetype breakLength = lineBreakLengthAt(p, end);
        if (breakLength == 0) {
            ++p;
            continue;
        }
        onLine(trimmed(lineStart, p));
        p += breakLength;
        lineStart = p;
    }
    if (lineStart < end)
        onLine(trimmed(lineStart, end));
}

// One section header: the line, its first kLoweredPrefixBytes lower-cased for
// the prefix tests, and its key path, the text between "[" and the first "]"
// (absent without a "]"), for the suffix tests.
constexpr qsizetype kLoweredPrefixBytes = 128;

struct HeaderLine {
    QByteArrayView line;
    QByteArrayView loweredPrefix;
    std::optional<QByteArrayView> keyPath;

    // `lowerNeedle` is lower case and at most kLoweredPrefixBytes long.
    bool startsWith(QByteArrayView lowerNeedle) const
    {
        Q_ASSERT(lowerNeedle.size() <= kLoweredPrefixBytes);
        // Most headers differ from a needle within its first few bytes.
        return loweredPrefix.size() >= lowerNeedle.size() && loweredPrefix[1] == lowerNeedle[1]
            && std::memcmp(loweredPrefix.data(), lowerNeedle.data(), size_t(lowerNeedle.size())) == 0;
    }
    bool keyPathEndsWith(QByteArrayView lowerNeedle) const
    {
        return keyPath && keyPath->size() >= lowerNeedle.size()
            && startsWithIgnoringCase(keyPath->last(lowerNeedle.size()), lowerNeedle);
    }
};

// Lower-cases the ASCII letters of eight bytes at once; other bytes stay.
quint64 lowerAscii8(quint64 word)
{
    constexpr quint64 kOnes = 0x0101010101010101ULL;
    constexpr quint64 kHighBits = 0x8080808080808080ULL;
    const quint64 heptets = word & ~kHighBits;
    const quint64 aboveZ = heptets + (0x7F - 'Z') * kOnes;
    const quint64 atLeastA = heptets + (0x80 - 'A') * kOnes;
    const quint64 upper = ~word & (atLeastA ^ aboveZ) & kHighBits;
    return word | (upper >> 2);
}

using HeaderBuffer = std::array<char, kLoweredPrefixBytes>;

HeaderLine makeHeader(QByteArrayView line, HeaderBuffer &buffer)
{
    const qsizetype prefixLength = std::min(line.size(), kLoweredPrefixBytes);
    qsizetype i = 0;
    for (; i + 8 <= prefixLength; i += 8) {
        quint64 word;
        std::memcpy(&word, line.data() + i, sizeof word);
        word = lowerAscii8(word);
        std::memcpy(buffer.data() + i, &word, sizeof word);
    }
    for (; i < prefixLength; ++i)
        buffer[size_t(i)] = lowerAscii(line[i]);
    HeaderLine header{line, QByteArrayView(buffer.data(), prefixLength), std::nullopt};
    const qsizetype close = line.indexOf(']');
    if (close >= 0)
        header.keyPath = line.sliced(1, close - 1);
    return header;
}

// What Wine writes: ASCII whose only line breaks are line feeds.
bool isPlainHiveText(QByteArrayView text)
{
    return isAllAscii(text) && !text.contains('\r') && !text.contains('\v') && !text.contains('\f');
}

// The start of the next line at or after `p` (itself a line start) whose
// trimmed text begins with "[", or `end`. In plain text the only white space
// within a line is spaces and tabs.
const char *nextHeaderLine(const char *p, const char *end)
{
    for (const char *bracket = p; bracket < end; ++bracket) {
        bracket = static_cast<const char *>(std::memchr(bracket, '[', size_t(end - bracket)));
        if (!bracket)
            return end;
        const char *lineStart = bracket;
        while (lineStart > p && (lineStart[-1] == ' ' || lineStart[-1] == '\t'))
            --lineStart;
        if (lineStart == p || lineStart[-1] == '\n')
            return lineStart;
    }
    return end;
}

// Runs every reader over the hive in one pass. Each header line re-decides each
// reader's section; other non-empty lines are offered as values. Readers only
// read values inside their sections, so while none is in one the scan jumps
// from header to header.
template <typename... Readers>
void scanHive(QByteArrayView text, bool plain, Readers &...readers)
{
    HeaderBuffer headerBuffer;
    const auto onLine = [&](QByteArrayView line) {
        if (line.isEmpty())
            return;
        if (line.front() == '[') {
            const HeaderLine header = makeHeader(line, headerBuffer);
            (readers.onHeader(header), ...);
        } else {
            (readers.onValue(line), ...);
        }
    };
    if (!plain) {
        forEachTrimmedLine(text, onLine);
        return;
    }
    const char *p = text.data();
    const char *const end = p + text.size();
    while (p < end) {
        if (!(readers.active() || ...)) {
            p = nextHeaderLine(p, end);
            if (p == end)
                break;
        }
        const char *lineEnd = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!lineEnd)
            lineEnd = end;
        onLine(trimmed(p, lineEnd));
        p = lineEnd + 1;
    }
}

std::optional<QString> stringValue(QByteArrayView line, QByteArrayView key)
{
    if (const auto value = OfflineRegistrySnapshot::parseRegStringValue(line, key))
        return QString::fromUtf8(*value);
    return std::nullopt;
}

struct DotNetReleaseReader {
    bool inSection = false;
    std::optional<qint64> release;

    bool active() const { return inSection && !release; }

    void onHeader(const HeaderLine &header) { inSection = dotNetFullKeySearcher().foundIn(header.line); }
    void onValue(QByteArrayView line)
    {
        // The first Release line that parses answers; later ones are not read.
        if (!inSection || release || !startsWithIgnoringCase(line, kDotNetReleaseDword))
            return;
        release = OfflineRegistrySnapshot::parseRegDWORDNumber(line);
    }
};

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

struct DisplaySettingsReader {
    enum class Section { none, macDriver, desktop } section = Section::none;
    OfflineRegistrySnapshot::UserDisplaySettings result;

    bool active() const { return section != Section::none; }

    void onHeader(const HeaderLine &header)
    {
        if (header.startsWith(kMacDriverHeader))
            section = Section::macDriver;
        else if (header.startsWith(kDesktopHeader))
            section = Section::desktop;
        else
            section = Section::none;
    }
    void onValue(QByteArrayView line)
    {
        if (section == Section::macDriver) {
            if (auto v = stringValue(line, "RetinaMode"))
                result.retinaMode = std::move(v);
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
        state.*section = fileDialogDllSearcher().foundIn(line);
    }
};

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

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The text when it is a usable hive, else an empty view; `ascii` says the
// whole text is known to be ASCII.
QByteArrayView usableHive(QByteArrayView raw, bool ascii)
{
    // Wine refuses to load a hive whose first line is not its header, so such
    // a file holds nothing as far as the workspace is concerned.
    qsizetype firstLineEnd = raw.indexOf('\n');
    if (firstLineEnd < 0)
        firstLineEnd = raw.size();
    const QByteArrayView firstLine = raw.first(firstLineEnd);
    if (firstLine.size() < kHiveHeaderLine.size() || !firstLine.startsWith(kHiveHeaderLine))
        return {};
    for (qsizetype i = kHiveHeaderLine.size(); i < firstLine.size(); ++i) {
        if (!isAsciiSpace(static_cast<unsigned char>(firstLine[i])))
            return {};
    }
    if (!ascii && !raw.isValidUtf8())
        return {};
    return raw;
}

} // namespace

bool DotNetGcEnvState::isConfigured() const
{
    return dotnetGcConcurrent == QStringLiteral("0") && complusGcConcurrent == QStringLiteral("0")
        && dotnetUseWindowsThreadPool == QStringLiteral("1");
}

bool DisplayFontState::isReady() const
{
    return hasSegoeUISubstitute && hasMSSansSerifSubstitute && hasRetinaMode && logPixels == 191
        && fontSmoothingType == 1;
}

bool WineDialogPolicyState::isConfigured() const
{
    return showCrashDialog == 0 && aeDebugAuto == QStringLiteral("1") && aeDebugDebugger
        && aeDebugDebugger->isEmpty() && mshtmlDisabled && winemenubuilderDisabled && winebusSDLDisabled;
}

OfflineRegistrySnapshot OfflineRegistrySnapshot::read(const QString &prefixPath)
{
    const QString systemPath = prefixPath + QStringLiteral("/system.reg");
    const QString userPath = prefixPath + QStringLiteral("/user.reg");
    const WineRegistryCacheKey key{prefixPath, FileStatStamp::of(systemPath), FileStatStamp::of(userPath)};

    WineRegistryCache &cache = WineRegistryCache::shared();
    if (auto cached = cache.get(key))
        return *std::move(cached);

    const QByteArray system = readWholeFile(systemPath);
    const QByteArray user = readWholeFile(userPath);
    OfflineRegistrySnapshot snapshot = fromHiveTexts(system, user);
    cache.set(snapshot, key);
    return snapshot;
}

OfflineRegistrySnapshot OfflineRegistrySnapshot::readUncached(const QString &prefixPath)
{
    const QByteArray system = readWholeFile(prefixPath + QStringLiteral("/system.reg"));
    const QByteArray user = readWholeFile(prefixPath + QStringLiteral("/user.reg"));
    return fromHiveTexts(system, user);
}

OfflineRegistrySnapshot OfflineRegistrySnapshot::fromHiveTexts(QByteArrayView systemReg, QByteArrayView userReg)
{
    const bool systemPlain = isPlainHiveText(systemReg);
    const bool userPlain = isPlainHiveText(userReg);
    const QByteArrayView system = usableHive(systemReg, systemPlain);
    const QByteArrayView user = usableHive(userReg, userPlain);

    DotNetReleaseReader dotNet;
    LsaReader lsa;
    DotNetGcEnvReader gcEnv;
    FontSubstitutesReader fonts;
    AeDebugReader aeDebug;
    WinebusReader winebus;
    NativeFileDialogReader fileDialog;
    scanHive(system, systemPlain, dotNet, lsa, gcEnv, fonts, aeDebug, winebus, fileDialog);

    DisplaySettingsReader display;
    WineDialogsReader dialogs;
    scanHive(user, userPlain, display, dialogs);

    const auto isSubstituteFont = [](const std::optional<QString> &face) {
        return face && face->compare(QLatin1StringView(kSubstituteFontName.data(), kSubstituteFontName.size()),
                                     Qt::CaseInsensitive) == 0;
    };

    OfflineRegistrySnapshot snapshot;
    snapshot.dotNet48Release = system.isEmpty() ? std::nullopt : dotNet.release;
    snapshot.updaterInstalled = parseSystemRegUpdaterInstalled(system);
    snapshot.lsaPackageState = lsa.state;
    snapshot.dotNetGcEnvState = gcEnv.state;
    snapshot.displayFontState.hasSegoeUISubstitute = isSubstituteFont(fonts.result.segoeUI);
    snapshot.displayFontState.hasMSSansSerifSubstitute = isSubstituteFont(fonts.result.msSansSerif);
    snapshot.displayFontState.hasRetinaMode = display.result.retinaMode
        && display.result.retinaMode->compare(QStringLiteral("Y"), Qt::CaseInsensitive) == 0;
    snapshot.displayFontState.logPixels = display.result.logPixels;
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

QByteArrayView OfflineRegistrySnapshot::usableHiveText(QByteArrayView raw)
{
    return usableHive(raw, isAllAscii(raw));
}

std::optional<qint64> OfflineRegistrySnapshot::parseSystemRegDotNetRelease(QByteArrayView systemReg)
{
    DotNetReleaseReader reader;
    scanHive(systemReg, isPlainHiveText(systemReg), reader);
    return reader.release;
}

bool OfflineRegistrySnapshot::parseSystemRegUpdaterInstalled(QByteArrayView systemReg)
{
    return updaterServiceSearcher().foundIn(systemReg);
}

LsaPackageState OfflineRegistrySnapshot::parseSystemRegLsa(QByteArrayView systemReg)
{
    LsaReader reader;
    scanHive(systemReg, isPlainHiveText(systemReg), reader);
    return reader.state;
}

DotNetGcEnvState OfflineRegistrySnapshot::parseSystemRegDotNetGcEnv(QByteArrayView systemReg)
{
    DotNetGcEnvReader reader;
    scanHive(systemReg, isPlainHiveText(systemReg), reader);
    return reader.state;
}

OfflineRegistrySnapshot::FontSubstitutes OfflineRegistrySnapshot::parseSystemRegFontSubstitutes(QByteArrayView systemReg)
{
    FontSubstitutesReader reader;
    scanHive(systemReg, isPlainHiveText(systemReg), reader);
    return reader.result;
}

OfflineRegistrySnapshot::UserDisplaySettings OfflineRegistrySnapshot::parseUserRegDisplaySettings(QByteArrayView userReg)
{
    DisplaySettingsReader reader;
    scanHive(userReg, isPlainHiveText(userReg), reader);
    return reader.result;
}

OfflineRegistrySnapshot::AeDebugValues OfflineRegistrySnapshot::parseSystemRegAeDebug(QByteArrayView systemReg)
{
    AeDebugReader reader;
    scanHive(systemReg, isPlainHiveText(systemReg), reader);
    return reader.result;
}

OfflineRegistrySnapshot::UserWineDialogs OfflineRegistrySnapshot::parseUserRegWineDialogs(QByteArrayView userReg)
{
    WineDialogsReader reader;
    scanHive(userReg, isPlainHiveText(userReg), reader);
    return reader.result;
}

bool OfflineRegistrySnapshot::parseSystemRegWinebusSDLDisabled(QByteArrayView systemReg)
{
    WinebusReader reader;
    scanHive(systemReg, isPlainHiveText(systemReg), reader);
    return reader.sdlDisabled;
}

NativeFileDialogState OfflineRegistrySnapshot::parseSystemRegNativeFileDialog(QByteArrayView systemReg)
{
    NativeFileDialogReader reader;
    scanHive(systemReg, isPlainHiveText(systemReg), reader);
    return reader.state;
}

std::optional<QByteArrayView> OfflineRegistrySnapshot::parseRegStringValue(QByteArrayView line, QByteArrayView key)
{
    // The pattern is "<key>"=" ; the value runs from there to the line's last
    // character, which must be a double quote.
    const qsizetype patternLength = key.size() + 4;
    if (line.size() < patternLength + 1)
        return std::nullopt;
    if (line[0] != '"' || !equalsIgnoringCase(line.sliced(1, key.size()), key)
        || line.sliced(1 + key.size(), 3) != QByteArrayView(R"("=")") || line.back() != '"')
        return std::nullopt;
    return line.sliced(patternLength, line.size() - patternLength - 1);
}

std::optional<qint64> OfflineRegistrySnapshot::parseRegDWORDNumber(QByteArrayView line)
{
    // The last non-empty piece after splitting at ":".
    qsizetype end = line.size();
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
    constexpr quint64 kMagnitudeLimit = quint64(std::numeric_limits<qint64>::max()) + 1;
    quint64 magnitude = 0;
    for (const char c : piece) {
        unsigned digit = 0;
        if (!hexDigitValue(c, digit) || magnitude > (kMagnitudeLimit >> 4))
            return std::nullopt;
        magnitude = (magnitude << 4) | digit;
        if (magnitude > kMagnitudeLimit)
            return std::nullopt;
    }
    if (negative)
        return magnitude == kMagnitudeLimit ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    if (magnitude == kMagnitudeLimit)
        return std::nullopt;
    return qint64(magnitude);
}

FileStatStamp FileStatStamp::of(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return FileStatStamp{true, quint64(info.st_ino), qint64(info.st_size), qint64(info.st_mtim.tv_sec),
                         qint64(info.st_mtim.tv_nsec)};
}

size_t qHash(const FileStatStamp &stamp, size_t seed) noexcept
{
    return qHashMulti(seed, stamp.exists, stamp.inode, stamp.size, stamp.mtimeSec, stamp.mtimeNsec);
}

size_t qHash(const WineRegistryCacheKey &key, size_t seed) noexcept
{
    return qHashMulti(seed, key.prefixPath, key.systemStamp, key.userStamp);
}

WineRegistryCache &WineRegistryCache::shared()
{
    static WineRegistryCache cache;
    return cache;
}

std::optional<OfflineRegistrySnapshot> WineRegistryCache::get(const WineRegistryCacheKey &key) const
{
    const std::lock_guard guard(m_lock);
    const auto it = m_entries.constFind(key);
    if (it == m_entries.constEnd())
        return std::nullopt;
    return *it;
}

void WineRegistryCache::set(const OfflineRegistrySnapshot &snapshot, const WineRegistryCacheKey &key)
{
    const std::lock_guard guard(m_lock);
    if (m_entries.size() >= kMaxEntries)
        m_entries.clear();
    m_entries.insert(key, snapshot);
}

int WineRegistryCache::size() const
{
    const std::lock_guard guard(m_lock);
    return int(m_entries.size());
}

void WineRegistryCache::clear()
{
    const std::lock_guard guard(m_lock);
    m_entries.clear();
}
