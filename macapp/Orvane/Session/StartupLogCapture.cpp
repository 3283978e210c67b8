/*
 * Keeps the first 8192 characters of the bridge's output in one string and answers questions about
 * it by splitting it into lines afresh at each call. append and the readers take the same lock, so
 * the pump's thread may write while the launch looks. listeningPort and parseBackendKind use only
 * ended lines and return their first match, while summaryLine returns its last and accepts an
 * unfinished one. parseBackendKind takes no lock, as it works on the copy that text returns.
 */
#include "Session/StartupLogCapture.h"

#include "Session/BridgeDeviceEvent.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <utility>

namespace {

constexpr int kMaxPort = 65535;

bool isNewline(QChar c)
{
    switch (c.unicode()) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029: return true;
    default: return false;
    }
}

// Empty pieces are dropped, so a CR LF pair cuts once like any other
// separator. The capture is read while the bridge may still be writing, so
// the ready line and the backend are looked for only in lines that have
// ended: a half-written line must not give a cut-off port or name.
QStringList splitLines(const QString &text, bool keepUnterminatedLast)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isNewline(text.at(i)))
            continue;
        // For "a\r\nb", the CR adds "a" and moves start to 2; the LF at 2 then finds start equal
        // to i and adds nothing. "b" is returned only with keepUnterminatedLast.
        if (i > start)
            lines.append(text.sliced(start, i - start));
        start = i + 1;
    }
    if (keepUnterminatedLast && start < text.size())
        lines.append(text.sliced(start));
    return lines;
}

// The offset after the first `maxCharacters` user-perceived characters of
// the text (or its end), and how many characters that passed.
std::pair<qsizetype, int> advanceCharacters(const QString &text, int maxCharacters)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype offset = 0;
    int passed = 0;
    while (passed < maxCharacters) {
        const qsizetype next = finder.toNextBoundary();
        // toNextBoundary gives -1 past the end of the text, so a short text yields its full length
        // and its real count.
        if (next < 0)
            break;
        offset = next;
        ++passed;
    }
    return {offset, passed};
}

// An optional sign, then ASCII digits only.
std::optional<int> parsePort(const QString &text)
{
    qsizetype at = 0;
    bool negative = false;
    if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) {
        negative = text.at(0) == QLatin1Char('-');
        at = 1;
    }
    if (at == text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = text.at(at).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        // Clamping at 65536 keeps a long run of digits from overflowing yet out of range: 99999
        // becomes 65536 and is refused below, and further digits cannot bring it back.
        value = std::min<qint64>(value * 10 + (c - u'0'), kMaxPort + 1);
    }
    if (negative || value < 1 || value > kMaxPort)
        return std::nullopt;
    return static_cast<int>(value);
}

bool isTokenSeparator(QChar c)
{
    return c.isSpace() || c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char(')')
        || c == QLatin1Char(']');
}

std::optional<QString> firstToken(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && isTokenSeparator(text.at(start)))
        ++start;
    qsizetype end = start;
    while (end < text.size() && !isTokenSeparator(text.at(end)))
        ++end;
    if (end == start)
        return std::nullopt;
    return text.sliced(start, end - start);
}

} // namespace

void StartupLogCapture::append(const QString &chunkText)
{
    const std::lock_guard guard(m_lock);
    if (m_full)
        return;
    // The stored text is counted afresh because a chunk may begin with an LF or a combining mark
    // that joins the last stored character; adding up the counts of the chunks would overstate the
    // total.
    const int held = advanceCharacters(m_buffer, kLimitCharacters).second;
    if (held >= kLimitCharacters) {
        m_full = true;
        return;
    }
    // The cut falls between characters: with 8190 held, a chunk of five gives its first two.
    m_buffer += chunkText.first(advanceCharacters(chunkText, kLimitCharacters - held).first);
}

QString StartupLogCapture::text() const
{
    const std::lock_guard guard(m_lock);
    return m_buffer;
}

std::optional<int> StartupLogCapture::listeningPort() const
{
    const std::lock_guard guard(m_lock);
    for (const QString &piece : splitLines(m_buffer, false)) {
        const QString line = piece.trimmed();
        if (!line.startsWith(kReadyLinePrefix))
            continue;
        const QString rest = line.mid(kReadyLinePrefix.size());
        if (rest.isEmpty())
            continue;
        // A ready line with a bad port does not end the search; a later good one still counts.
        if (const std::optional<int> port = parsePort(rest))
            return port;
    }
    return std::nullopt;
}

std::optional<QString> StartupLogCapture::summaryLine() const
{
    const std::lock_guard guard(m_lock);
    std::optional<QString> last;
    for (const QString &piece : splitLines(m_buffer, true)) {
        const QString line = piece.trimmed();
        if (!line.isEmpty() && !line.startsWith(kReadyLinePrefix) && !line.startsWith(BridgeDeviceEvent::kLineMarker))
            last = line;
    }
    return last;
}

std::optional<QString> parseBackendKind(const QString &startupLog)
{
    static const std::array kMarkers{QStringLiteral("backend:"), QStringLiteral("backend=")};
    for (const QString &piece : splitLines(startupLog, false)) {
        const QString line = piece.trimmed().toLower();
        for (const QString &marker : kMarkers) {
            const qsizetype at = line.indexOf(marker);
            if (at < 0)
                continue;
            // In "(backend: libftdi)" the closing bracket ends the token, leaving "libftdi". A
            // marker followed only by separators, as in "(backend: )", gives no token and the
            // search goes on.
            if (std::optional<QString> token = firstToken(line.mid(at + marker.size()).trimmed()))
                return token;
        }
    }
    return std::nullopt;
}
