/*
 * Extracts version strings and file names from raw bytes, file names and HTTP header text. Each
 * parser works only on its argument and answers none when nothing usable is found. The header
 * parser prefers the percent-encoded filename* form, falls back to plain filename, and reduces
 * either result to its last path component.
 */
#include "Setup/PEVersionReader.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>

#include <cctype>

namespace {

constexpr char kFixedFileInfoSignature[] = {'\xBD', '\x04', '\xEF', '\xFE'};
constexpr qsizetype kFixedFileInfoBytes = 24;

quint16 le16(QByteArrayView data, qsizetype at)
{
    // The casts to quint8 stop bytes of 0x80 and above from being sign-extended and spoiling the
    // high half.
    return static_cast<quint16>(static_cast<quint8>(data[at]) | (static_cast<quint8>(data[at + 1]) << 8));
}

// The first non-empty piece between semicolons, trimmed.
QString firstParameterPiece(const QString &text)
{
    // Returns in the first round; the loop merely avoids indexing a list that may be empty.
    for (const QString &piece : text.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        return piece.trimmed();
    return {};
}

// Strict percent-decoding: every "%" must start two hex digits and the bytes
// must form valid UTF-8.
std::optional<QString> percentDecode(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes;
    bytes.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes.append(utf8[i]);
            continue;
        }
        // Both digits must lie inside the text, so a closing "%4" is rejected just like "%zz".
        if (i + 2 >= utf8.size() || !std::isxdigit(static_cast<unsigned char>(utf8[i + 1]))
            || !std::isxdigit(static_cast<unsigned char>(utf8[i + 2])))
            return std::nullopt;
        const int value = QByteArray(utf8.constData() + i + 1, 2).toInt(nullptr, 16);
        bytes.append(static_cast<char>(value));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}

// What follows the last "/", a trailing "/" ignored.
QString lastPathComponent(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path == QLatin1String("/"))
        return path;
    return path.section(QLatin1Char('/'), -1);
}

} // namespace

namespace PEVersionReader {

std::optional<QString> parseFixedFileInfoVersion(QByteArrayView data)
{
    const qsizetype at = data.indexOf(QByteArrayView(kFixedFileInfoSignature, sizeof kFixedFileInfoSignature));
    // Guarantees that the fixed offsets read below, up to 15 bytes past the signature, lie within
    // the data.
    if (at < 0 || data.size() - at < kFixedFileInfoBytes)
        return std::nullopt;
    // The version is two little-endian 32-bit words, each with its more significant part in the
    // upper half, hence 10 before 8 and 14 before 12. Bytes 02 00 01 00 04 00 03 00 from offset 8
    // read as 1.2.3.4.
    const quint16 a = le16(data, at + 10);
    const quint16 b = le16(data, at + 8);
    const quint16 c = le16(data, at + 14);
    const quint16 d = le16(data, at + 12);
    if (a == 0 && b == 0 && c == 0)
        return std::nullopt;
    if (d != 0)
        return QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d);
    return QStringLiteral("%1.%2.%3").arg(a).arg(b).arg(c);
}

std::optional<QString> parseVersion(const QString &fileName)
{
    // The pattern is not anchored and needs at least three parts: "Setup_v1.2.3.exe" gives 1.2.3
    // without the "v", while "Setup_1.2.exe" gives none.
    static const QRegularExpression pattern(QStringLiteral("[vV]?(\\d+\\.\\d+\\.\\d+(?:\\.\\d+)?)"));
    if (!pattern.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = pattern.match(fileName);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

std::optional<QString> parseContentDispositionFilename(const std::optional<QString> &header)
{
    if (!header || header->isEmpty())
        return std::nullopt;

    QString value;
    const qsizetype extended = header->indexOf(QLatin1String("filename*="), 0, Qt::CaseInsensitive);
    if (extended >= 0) {
        const QString raw = firstParameterPiece(header->mid(extended + 10));
        // The value has the form charset''text. For UTF-8''a%20b.exe the quotes are at 5 and
        // decoding starts at 7, giving "a b.exe". The charset label is not read; the bytes must be
        // valid UTF-8 whatever it says.
        const qsizetype quotes = raw.indexOf(QLatin1String("''"));
        if (quotes >= 0) {
            const std::optional<QString> decoded = percentDecode(raw.mid(quotes + 2));
            if (decoded && !decoded->isEmpty())
                value = *decoded;
        }
    }

    // Reached with an empty value when the extended form is absent, lacks the two quotes, fails to
    // decode or decodes to nothing.
    if (value.isEmpty()) {
        const qsizetype plain = header->indexOf(QLatin1String("filename="), 0, Qt::CaseInsensitive);
        if (plain < 0)
            return std::nullopt;
        value = firstParameterPiece(header->mid(plain + 9));
        qsizetype start = 0;
        qsizetype end = value.size();
        auto isQuote = [](QChar ch) { return ch == QLatin1Char('"') || ch == QLatin1Char('\''); };
        while (start < end && isQuote(value[start]))
            ++start;
        while (end > start && isQuote(value[end - 1]))
            --end;
        value = value.mid(start, end - start);
        if (value.isEmpty())
            return std::nullopt;
    }
    // Runs after decoding, so an encoded slash separates too: a%2Fb.exe becomes "b.exe".
    return lastPathComponent(value);
}

} // namespace PEVersionReader
