#include "Foundation/RegistryHiveParser.h"

#include <algorithm>
#include <array>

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

constexpr bool isNotPlain(unsigned char c)
{
    return c >= 0x80 || c == '\v' || c == '\f' || c == '\r';
}

// Letters from the least to the most common in the key and value names of a
// hive, roughly as in English text; any other byte counts as middling.
int rarity(char c)
{
    static constexpr QByteArrayView kLettersRareFirst = "zqxjkvbpygfwmucldrhsnioate";
    const qsizetype rank = kLettersRareFirst.indexOf(lowerAscii(c));
    return rank >= 0 ? int(rank) : 13;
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

bool containsIgnoringCase(QByteArrayView text, QByteArrayView lowerNeedle)
{
    if (lowerNeedle.isEmpty())
        return true;
    const char first = lowerNeedle.front();
    for (qsizetype i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
        if (lowerAscii(text[i]) == first && startsWithIgnoringCase(text.sliced(i), lowerNeedle))
            return true;
    }
    return false;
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

HeaderLine makeHeader(QByteArrayView line)
{
    HeaderLine header{line, std::nullopt, false};
    const qsizetype close = line.indexOf(']');
    if (close >= 0) {
        header.keyPath = line.sliced(1, close - 1);
        header.laterClose = line.indexOf(']', close + 1) >= 0;
    }
    return header;
}

bool HeaderLine::contains(QByteArrayView lowerNeedle) const
{
    if (lowerNeedle.isEmpty() || lowerNeedle.back() != ']')
        return containsIgnoringCase(line, lowerNeedle);
    if (!keyPath)
        return false;
    const char *const keyClose = keyPath->data() + keyPath->size();
    if (!laterClose)
        return endsWithIgnoringCase(QByteArrayView(line.data(), keyClose + 1 - line.data()), lowerNeedle);
    const char *const end = line.data() + line.size();
    for (const char *close = keyClose; close < end; ++close) {
        if (*close == ']' && endsWithIgnoringCase(QByteArrayView(line.data(), close + 1 - line.data()), lowerNeedle))
            return true;
    }
    return false;
}

HiveNeedle::HiveNeedle(QByteArrayView lowerNeedle) : m_needle(lowerNeedle)
{
    Q_ASSERT(lowerNeedle.size() >= 2 && lowerNeedle.size() <= 64);
    qsizetype rarest = 0;
    for (qsizetype i = 1; i < lowerNeedle.size(); ++i) {
        if (rarity(lowerNeedle[i]) < rarity(lowerNeedle[rarest]))
            rarest = i;
    }
    qsizetype next = rarest == 0 ? 1 : 0;
    for (qsizetype i = 0; i < lowerNeedle.size(); ++i) {
        if (i != rarest && rarity(lowerNeedle[i]) < rarity(lowerNeedle[next]))
            next = i;
    }
    firstOffset = rarest;
    firstFolded = char(lowerNeedle[rarest] | detail::kFoldBit);
    secondOffset = next;
    secondFolded = char(lowerNeedle[next] | detail::kFoldBit);
}

namespace detail {

qsizetype vectorReach(const HiveNeedle *needle)
{
    return kBlockBytes + (needle ? std::max(needle->firstOffset, needle->secondOffset) : 0);
}

BlockMarks marksScalar(const char *at, const char *end, const HiveNeedle *needle)
{
    BlockMarks marks;
    const qsizetype size = std::min(kBlockBytes, qsizetype(end - at));
    for (qsizetype i = 0; i < size; ++i) {
        const char *p = at + i;
        const auto c = static_cast<unsigned char>(*p);
        if (isNotPlain(c))
            marks.notPlain |= quint64(1) << i;
        if (c == '[')
            marks.headerCandidates |= quint64(1) << i;
        if (needle && end - p > std::max(needle->firstOffset, needle->secondOffset)
            && char(p[needle->firstOffset] | kFoldBit) == needle->firstFolded
            && char(p[needle->secondOffset] | kFoldBit) == needle->secondFolded)
            marks.needleCandidates |= quint64(1) << i;
    }
    return marks;
}

} // namespace detail

} // namespace RegistryHiveParser
