#pragma once
// The text side of Wine's registry hives ("WINE REGISTRY Version 2"): splitting
// a hive into trimmed lines, telling section headers ("[key\\path] stamp")
// from the rest, and running a set of small readers over it in one pass.
// A reader is any type with
//   bool active() const;                  // wants the values of the current section
//   void onHeader(const HeaderLine &);    // every header line re-decides its section
//   void onValue(QByteArrayView line);    // every other non-empty trimmed line
// Case-insensitive comparisons cover ASCII letters only: Wine writes every
// other character of a key or value name as an escape.

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstring>
#include <optional>

namespace RegistryHiveParser {

constexpr char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b);
// `lowerNeedle` is written in lower case.
bool startsWithIgnoringCase(QByteArrayView text, QByteArrayView lowerNeedle);

// Case-insensitive substring search (Horspool over the window's last two
// characters), its table built once per needle: single letters of the needles
// are too common in a hive to shift far. Needles are 2 to 255 bytes long.
class CaseInsensitiveSearcher {
public:
    explicit CaseInsensitiveSearcher(QByteArrayView needle);
    bool foundIn(QByteArrayView text) const;

private:
    QByteArray m_needle;
    std::array<quint8, 65536> m_shift;
    quint8 m_shiftAfterCheck = 1;
};

bool isAllAscii(QByteArrayView text);
// What Wine writes: ASCII whose only line breaks are line feeds.
bool isPlainHiveText(QByteArrayView text);

// The text between `begin` and `end` without leading and trailing white space
// (ASCII and Unicode, line breaks included).
QByteArrayView trimmedEdges(const char *begin, const char *end);

inline QByteArrayView trimmed(const char *begin, const char *end)
{
    // Most hive lines begin and end with a printable ASCII character.
    const auto isPlainEdge = [](char c) { return c > ' ' && c < 0x7F; };
    if (begin < end && isPlainEdge(begin[0]) && isPlainEdge(end[-1]))
        return QByteArrayView(begin, end - begin);
    return trimmedEdges(begin, end);
}

// The first line break at or after `p`, or `end`; its length goes to
// `breakLength`. Breaks are LF, VT, FF, CR, NEL, LS and PS.
const char *findLineBreak(const char *p, const char *end, qsizetype *breakLength);

// Calls `onLine` with every line of the text, trimmed.
template <typename OnLine>
void forEachTrimmedLine(QByteArrayView text, OnLine &&onLine)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    while (p < end) {
        qsizetype breakLength = 0;
        const char *lineEnd = findLineBreak(p, end, &breakLength);
        onLine(trimmed(p, lineEnd));
        p = lineEnd + breakLength;
    }
}

// One section header: the line, its first kLoweredPrefixBytes lower-cased for
// prefix tests, and its key path, the text between "[" and the first "]"
// (absent without a "]"), for suffix tests.
constexpr qsizetype kLoweredPrefixBytes = 128;
using HeaderBuffer = std::array<char, kLoweredPrefixBytes>;

struct HeaderLine {
    QByteArrayView line;
    QByteArrayView loweredPrefix;
    std::optional<QByteArrayView> keyPath;

    // `lowerNeedle` is lower case, 2 to kLoweredPrefixBytes long.
    bool startsWith(QByteArrayView lowerNeedle) const
    {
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

// `line` begins with "["; the lowered prefix lives in `buffer`.
HeaderLine makeHeader(QByteArrayView line, HeaderBuffer &buffer);

// The start of the next line at or after `p` (itself a line start) of a plain
// text whose trimmed text begins with "[", or `end`.
const char *nextHeaderLine(const char *p, const char *end);

// Runs every reader over the hive in one pass. Readers only read values inside
// their sections, so in plain text, while none is in one, the scan jumps from
// header to header. `plain` is isPlainHiveText(text), when the caller knows it.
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

template <typename... Readers>
void scanHive(QByteArrayView text, Readers &...readers)
{
    scanHive(text, isPlainHiveText(text), readers...);
}

} // namespace RegistryHiveParser
