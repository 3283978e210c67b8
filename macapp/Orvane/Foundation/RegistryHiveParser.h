#pragma once
// The text side of Wine's registry hives ("WINE REGISTRY Version 2"): splitting
// a hive into trimmed lines, telling section headers ("[key\\path] stamp")
// from the rest, and running a set of small readers over it in one pass.
// A reader is a default-constructible type with
//   bool active() const;                  // wants the values of the current section
//   void onHeader(const HeaderLine &);    // every header line re-decides its section
//   void onValue(QByteArrayView line);    // every other non-empty trimmed line
// Case-insensitive comparisons cover ASCII letters only: Wine writes every
// other character of a key or value name as an escape.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace RegistryHiveParser {

constexpr char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b);

// `lowerNeedle` is written in lower case. Inline: every header of a hive is
// tested against a dozen needles.
inline bool startsWithIgnoringCase(QByteArrayView text, QByteArrayView lowerNeedle)
{
    if (text.size() < lowerNeedle.size())
        return false;
    for (qsizetype i = 0; i < lowerNeedle.size(); ++i) {
        if (lowerAscii(text[i]) != lowerNeedle[i])
            return false;
    }
    return true;
}

// Compared from the end: most key paths differ from a needle in their last
// bytes.
inline bool endsWithIgnoringCase(QByteArrayView text, QByteArrayView lowerNeedle)
{
    if (text.size() < lowerNeedle.size())
        return false;
    const char *t = text.data() + text.size();
    for (const char *n = lowerNeedle.data() + lowerNeedle.size(); n > lowerNeedle.data();) {
        if (lowerAscii(*--t) != *--n)
            return false;
    }
    return true;
}

bool containsIgnoringCase(QByteArrayView text, QByteArrayView lowerNeedle);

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

// One section header, the trimmed line as it stands. Needles are lower case
// and compared with the raw bytes ignoring case, so no lowered copy is made.
struct HeaderLine {
    QByteArrayView line;
    // The text between "[" and the first "]"; absent without a "]".
    std::optional<QByteArrayView> keyPath;
    // Another "]" follows the key path's.
    bool laterClose = false;

    // A prefix test of the whole line. A needle that is a whole key, "[" key
    // "]" with no other "]", can only match a line whose key path is as long
    // as the needle's, which decides nearly every header without reading it.
    Q_ALWAYS_INLINE bool startsWith(QByteArrayView lowerNeedle) const
    {
        const qsizetype n = lowerNeedle.size();
        if (n >= 2 && lowerNeedle.back() == ']') {
            Q_ASSERT(lowerNeedle.indexOf(']') == n - 1);
            return keyPath && keyPath->size() == n - 2 && startsWithIgnoringCase(line, lowerNeedle);
        }
        return startsWithIgnoringCase(line, lowerNeedle);
    }
    Q_ALWAYS_INLINE bool keyPathEndsWith(QByteArrayView lowerNeedle) const
    {
        return keyPath && endsWithIgnoringCase(*keyPath, lowerNeedle);
    }
    // Anywhere in the line; a needle ending in "]" is looked for only before
    // each "]" of the line.
    bool contains(QByteArrayView lowerNeedle) const;
};

// `line` is trimmed and begins with "[".
HeaderLine makeHeader(QByteArrayView line);

// The first `a` or `b` at or after `p`, or `end`; 16 bytes at a time, for
// the short spans of one line.
inline const char *findEither(const char *p, const char *end, char a, char b)
{
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    for (; end - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, va), _mm_cmpeq_epi8(bytes, vb)));
        if (hits)
            return p + __builtin_ctz(unsigned(hits));
    }
#endif
    for (; p < end; ++p) {
        if (*p == a || *p == b)
            return p;
    }
    return end;
}

// The header line of plain text whose "[" is at `bracket`, and where that
// line ends.
inline HeaderLine headerOfPlainLine(const char *bracket, const char *end, const char **lineEnd)
{
    std::optional<QByteArrayView> keyPath;
    bool laterClose = false;
    const char *stop = findEither(bracket, end, ']', '\n');
    if (stop < end && *stop == ']') {
        keyPath = QByteArrayView(bracket + 1, stop - bracket - 1);
        stop = findEither(stop + 1, end, ']', '\n');
        if (stop < end && *stop == ']') {
            laterClose = true;
            stop = findEither(stop, end, '\n', '\n');
        }
    }
    *lineEnd = stop;
    return HeaderLine{trimmed(bracket, stop), keyPath, laterClose};
}

// A needle looked for anywhere in a hive during the scan, ignoring case.
// The scan compares the whole needle only where two of its bytes, the least
// common ones, stand at their places; each is compared with bit 0x20 set,
// which folds ASCII letters. 2 to 64 bytes long.
class HiveNeedle {
public:
    explicit HiveNeedle(QByteArrayView lowerNeedle);

    QByteArrayView needle() const { return m_needle; }
    // Whether the needle starts at `at`, which may lie anywhere in the text.
    bool matchesAt(const char *at, const char *end) const
    {
        return end - at >= m_needle.size() && startsWithIgnoringCase(QByteArrayView(at, m_needle.size()), m_needle);
    }

    qsizetype firstOffset = 0;
    char firstFolded = 0;
    qsizetype secondOffset = 0;
    char secondFolded = 0;

private:
    QByteArrayView m_needle;
};

namespace detail {

constexpr qsizetype kBlockBytes = 64;
constexpr char kFoldBit = 0x20;

// What one block of up to 64 bytes at `at` holds: bit i stands for at[i].
struct BlockMarks {
    // "[": where a header line may begin.
    quint64 headerCandidates = 0;
    // Where the needle's two chosen bytes match (none without a needle).
    quint64 needleCandidates = 0;
    // Not 0 when the block holds a byte of 0x80 or more, or a VT, FF or CR.
    quint64 notPlain = 0;
};

BlockMarks marksScalar(const char *at, const char *end, const HiveNeedle *needle);
qsizetype vectorReach(const HiveNeedle *needle);

// The same, sixteen bytes at a time, for a block that lies at least
// vectorReach(needle) bytes before the text's end. Its constants are made
// once per scan; inline, as it runs for every block.
class VectorMarker {
public:
    explicit VectorMarker(const HiveNeedle *needle) : m_needle(needle)
    {
#if defined(__SSE2__)
        if (needle) {
            m_firstFolded = _mm_set1_epi8(needle->firstFolded);
            m_secondFolded = _mm_set1_epi8(needle->secondFolded);
        }
#endif
    }

    BlockMarks marks(const char *at) const
    {
#if defined(__SSE2__)
        BlockMarks marks;
        __m128i odd = _mm_setzero_si128();
        for (int part = 0; part < int(kBlockBytes / 16); ++part) {
            const char *p = at + part * 16;
            const int shift = part * 16;
            const __m128i bytes = load(p);
            marks.headerCandidates |= bits(is(bytes, m_bracket)) << shift;
            // VT, FF and CR are 0x0B..0x0D: below 3 once 0x0B is taken away.
            const __m128i fromVT = _mm_sub_epi8(bytes, m_vt);
            odd = _mm_or_si128(odd, _mm_or_si128(bytes, is(_mm_min_epu8(fromVT, m_two), fromVT)));
            if (m_needle) {
                const __m128i first = _mm_or_si128(load(p + m_needle->firstOffset), m_fold);
                const __m128i second = _mm_or_si128(load(p + m_needle->secondOffset), m_fold);
                marks.needleCandidates |= bits(_mm_and_si128(is(first, m_firstFolded), is(second, m_secondFolded)))
                                          << shift;
            }
        }
        // The high bit of a byte of 0x80 or more, or of a byte set by a match.
        marks.notPlain = bits(odd);
        return marks;
#else
        return marksScalar(at, at + vectorReach(m_needle), m_needle);
#endif
    }

private:
#if defined(__SSE2__)
    static __m128i load(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
    static __m128i is(__m128i bytes, __m128i value) { return _mm_cmpeq_epi8(bytes, value); }
    static quint64 bits(__m128i mask) { return quint64(quint32(_mm_movemask_epi8(mask))); }

    const __m128i m_bracket = _mm_set1_epi8('[');
    const __m128i m_vt = _mm_set1_epi8('\v');
    const __m128i m_two = _mm_set1_epi8(2);
    const __m128i m_fold = _mm_set1_epi8(kFoldBit);
    __m128i m_firstFolded = _mm_setzero_si128();
    __m128i m_secondFolded = _mm_setzero_si128();
#endif
    const HiveNeedle *m_needle;
};

// Hands the lines of [begin, end) (no header among them) to the readers.
template <typename... Readers>
void deliverValues(const char *begin, const char *end, Readers &...readers)
{
    while (begin < end) {
        const char *lineEnd = static_cast<const char *>(std::memchr(begin, '\n', size_t(end - begin)));
        if (!lineEnd)
            lineEnd = end;
        const QByteArrayView line = trimmed(begin, lineEnd);
        if (!line.isEmpty())
            (readers.onValue(line), ...);
        begin = lineEnd + 1;
    }
}

// The plain text's scan; false as soon as the text turns out not to be plain.
template <typename... Readers>
bool scanPlain(QByteArrayView text, const HiveNeedle *needle, bool *found, Readers &...readers)
{
    const char *const begin = text.data();
    const char *const end = begin + text.size();
    // The values after the last header, handed over once the next header (or
    // the end) shows where they stop; none before a reader wants them.
    const char *valuesFrom = nullptr;
    const char *nextLine = begin;
    const qsizetype reach = vectorReach(needle);
    const VectorMarker marker(needle);
    bool needleFound = false;

    const auto onHeaderAt = [&](const char *bracket) {
        // Only spaces and tabs may stand between the line's start and "[".
        const char *lineStart = bracket;
        while (lineStart > begin && (lineStart[-1] == ' ' || lineStart[-1] == '\t'))
            --lineStart;
        if (lineStart < nextLine || (lineStart > begin && lineStart[-1] != '\n'))
            return;
        if (valuesFrom)
            deliverValues(valuesFrom, lineStart, readers...);
        const char *lineEnd = end;
        [[maybe_unused]] const HeaderLine header = headerOfPlainLine(bracket, end, &lineEnd);
        (readers.onHeader(header), ...);
        nextLine = lineEnd + (lineEnd < end ? 1 : 0);
        valuesFrom = (readers.active() || ...) ? nextLine : nullptr;
    };

    for (const char *at = begin; at < end; at += kBlockBytes) {
        const BlockMarks marks = end - at >= reach ? marker.marks(at) : marksScalar(at, end, needle);
        if (marks.notPlain)
            return false;
        for (quint64 bits = marks.needleCandidates; bits && !needleFound; bits &= bits - 1)
            needleFound = needle->matchesAt(at + __builtin_ctzll(bits), end);
        for (quint64 bits = marks.headerCandidates; bits; bits &= bits - 1)
            onHeaderAt(at + __builtin_ctzll(bits));
    }
    if (valuesFrom)
        deliverValues(valuesFrom, end, readers...);
    if (found)
        *found = needleFound;
    return true;
}

// Any text, line by line.
template <typename... Readers>
void scanLines(QByteArrayView text, Readers &...readers)
{
    forEachTrimmedLine(text, [&](QByteArrayView line) {
        if (line.isEmpty())
            return;
        if (line.front() == '[') {
            [[maybe_unused]] const HeaderLine header = makeHeader(line);
            (readers.onHeader(header), ...);
        } else {
            (readers.onValue(line), ...);
        }
    });
}

} // namespace detail

// Runs every reader over the hive in one pass and answers whether `needle`
// occurs anywhere in the text (false without one). Plain text, which is what
// Wine writes (ASCII whose only line breaks are line feeds), is read block by
// block: the same pass finds the headers, the needle and any byte that makes
// the text not plain, and only the values of sections that a reader wants
// are split into lines. Any other text is read again from the start, line by
// line, with fresh readers; with `onlyUtf8` such a text that is not valid
// UTF-8 reads as empty.
template <typename... Readers>
bool scanHive(QByteArrayView text, const HiveNeedle *needle, bool onlyUtf8, Readers &...readers)
{
    bool found = false;
    if (detail::scanPlain(text, needle, &found, readers...))
        return found;
    ((readers = Readers{}), ...);
    if (onlyUtf8 && !text.isValidUtf8())
        return false;
    detail::scanLines(text, readers...);
    return needle && containsIgnoringCase(text, needle->needle());
}

template <typename... Readers>
void scanHive(QByteArrayView text, Readers &...readers)
{
    scanHive(text, static_cast<const HiveNeedle *>(nullptr), false, readers...);
}

} // namespace RegistryHiveParser
