#include "Foundation/RegistryHiveParser.h"

#include <algorithm>

namespace RegistryHiveParser {

namespace {

constexpr quint64 kOnes = 0x0101010101010101ULL;
constexpr quint64 kHighBits = 0x8080808080808080ULL;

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

// Whether any of the eight bytes at `p` is below 0x0E (LF, VT, FF and CR are
// 0x0A..0x0D) or not ASCII. Tabs give a harmless false positive.
bool mayHoldBreak(const char *p)
{
    quint64 word;
    std::memcpy(&word, p, sizeof word);
    return ((word - 0x0E * kOnes) | word) & kHighBits;
}

constexpr bool isAsciiSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unicode white space other than ASCII, as UTF-8: NEL, NBSP, OGHAM SPACE MARK,
// U+2000..U+200A, LS, PS, NNBSP, MMSP and IDEOGRAPHIC SPACE.
bool isUnicodeSpace(const char *p, qsizetype len)
{
    const auto *s = reinterpret_cast<const unsigned char *>(p);
    if (len == 2)
        return s[0] == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0);
    if (s[0] == 0xE1)
        return s[1] == 0x9A && s[2] == 0x80;
    if (s[0] == 0xE2) {
        if (s[1] == 0x80)
            return (s[2] >= 0x80 && s[2] <= 0x8A) || s[2] == 0xA8 || s[2] == 0xA9 || s[2] == 0xAF;
        return s[1] == 0x81 && s[2] == 0x9F;
    }
    return s[0] == 0xE3 && s[1] == 0x80 && s[2] == 0x80;
}

// Lower-cases the ASCII letters of eight bytes at once; other bytes stay.
quint64 lowerAscii8(quint64 word)
{
    const quint64 heptets = word & ~kHighBits;
    const quint64 aboveZ = heptets + (0x7F - 'Z') * kOnes;
    const quint64 atLeastA = heptets + (0x80 - 'A') * kOnes;
    const quint64 upper = ~word & (atLeastA ^ aboveZ) & kHighBits;
    return word | (upper >> 2);
}

size_t foldedBigram(char a, char b)
{
    return (size_t(static_cast<unsigned char>(lowerAscii(a))) << 8) | static_cast<unsigned char>(lowerAscii(b));
}

} // namespace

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

CaseInsensitiveSearcher::CaseInsensitiveSearcher(QByteArrayView needle)
    : m_needle(needle.toByteArray().toLower())
{
    const qsizetype n = m_needle.size();
    Q_ASSERT(n >= 2 && n < 256);
    m_shift.fill(quint8(n - 1));
    for (qsizetype i = 0; i + 2 < n; ++i)
        m_shift[foldedBigram(m_needle[i], m_needle[i + 1])] = quint8(n - 2 - i);
    // The last bigram asks for a full check; after a failed one the window
    // moves to that bigram's previous place in the needle.
    const size_t last = foldedBigram(m_needle[n - 2], m_needle[n - 1]);
    m_shiftAfterCheck = m_shift[last];
    m_shift[last] = 0;
}

bool CaseInsensitiveSearcher::foundIn(QByteArrayView text) const
{
    const qsizetype n = m_needle.size();
    const char *data = text.data();
    const char *needle = m_needle.constData();
    for (qsizetype pos = 0; pos + n <= text.size();) {
        const quint8 shift = m_shift[foldedBigram(data[pos + n - 2], data[pos + n - 1])];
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
    return (all & kHighBits) == 0;
}

bool isPlainHiveText(QByteArrayView text)
{
    return isAllAscii(text) && !text.contains('\r') && !text.contains('\v') && !text.contains('\f');
}

QByteArrayView trimmedEdges(const char *begin, const char *end)
{
    while (begin < end) {
        const auto c = static_cast<unsigned char>(*begin);
        if (isAsciiSpace(c))
            ++begin;
        else if (c >= 0x80 && end - begin >= 2 && isUnicodeSpace(begin, 2))
            begin += 2;
        else if (c >= 0x80 && end - begin >= 3 && isUnicodeSpace(begin, 3))
            begin += 3;
        else
            break;
    }
    while (end > begin) {
        const auto c = static_cast<unsigned char>(end[-1]);
        if (isAsciiSpace(c))
            --end;
        else if (c >= 0x80 && end - begin >= 2 && isUnicodeSpace(end - 2, 2))
            end -= 2;
        else if (c >= 0x80 && end - begin >= 3 && isUnicodeSpace(end - 3, 3))
            end -= 3;
        else
            break;
    }
    return QByteArrayView(begin, end - begin);
}

const char *findLineBreak(const char *p, const char *end, qsizetype *breakLength)
{
    while (p < end) {
        // Skip eight bytes at a time while none of them can start a break.
        while (end - p >= 8 && !mayHoldBreak(p))
            p += 8;
        if (p == end)
            break;
        if (kBreakStart[static_cast<unsigned char>(*p)]) {
            if (const qsizetype length = lineBreakLengthAt(p, end)) {
                *breakLength = length;
                return p;
            }
        }
        ++p;
    }
    *breakLength = 0;
    return end;
}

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

const char *nextHeaderLine(const char *p, const char *end)
{
    // In plain text the only white space within a line is spaces and tabs.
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

} // namespace RegistryHiveParser
