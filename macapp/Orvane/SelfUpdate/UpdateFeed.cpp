/*
 * Turns a downloaded feed body into an UpdateItem, and compares dotted versions. The outer JSON is
 * only an envelope: its document is decoded, checked against the key and only then parsed, so no
 * field of the item comes from unsigned data. Each failed check ends in invalid(), which throws
 * one fixed user message with the precise cause attached; a caller gets a complete item or an
 * exception.
 */
#include "SelfUpdate/UpdateFeed.h"

#include "SelfUpdate/SelfUpdateError.h"
#include "SelfUpdate/UpdateSignature.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace {

const QString kFeedInvalidMessage = QStringLiteral("The Orvane update information could not be trusted.");

[[noreturn]] void invalid(const QString &cause)
{
    throw SelfUpdateError(SelfUpdateError::Kind::feedInvalid, kFeedInvalidMessage, cause);
}

QJsonObject parseObject(const QByteArray &bytes, const QString &what)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        invalid(QStringLiteral("%1 is not a JSON object").arg(what));
    return document.object();
}

// An empty string counts as missing, and numbers are not converted: "build": 42 is refused where
// "build": "42" passes.
QString stringField(const QJsonObject &object, const QString &name)
{
    const QJsonValue value = object.value(name);
    if (!value.isString() || value.toString().isEmpty())
        invalid(QStringLiteral("field \"%1\" is missing or not a string").arg(name));
    return value.toString();
}

QByteArray base64Field(const QJsonObject &object, const QString &name)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(stringField(object, name).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        invalid(QStringLiteral("field \"%1\" is not base64").arg(name));
    return decoded.decoded;
}

// Splits "1.2.0" into 1, 2, 0, and gives none when a part is empty, as in "1..2", or too large for
// 64 bits. The digit test is needed because toULongLong() alone also accepts a sign or surrounding
// spaces, as in "+1".
std::optional<std::vector<qulonglong>> versionParts(const QString &version)
{
    std::vector<qulonglong> parts;
    for (const QString &part : version.split(QLatin1Char('.'))) {
        bool ok = false;
        const qulonglong number = part.toULongLong(&ok);
        if (!ok || part.isEmpty() || !std::all_of(part.begin(), part.end(), [](QChar c) { return c.isDigit(); }))
            return std::nullopt;
        parts.push_back(number);
    }
    return parts;
}

} // namespace

UpdateItem parseUpdateFeed(const QByteArray &body, const QByteArray &publicKey)
{
    const QJsonObject envelope = parseObject(body, QStringLiteral("the feed"));
    const QByteArray document = base64Field(envelope, QStringLiteral("document"));
    const QByteArray signature = base64Field(envelope, QStringLiteral("signature"));
    // The signature is checked over the decoded bytes themselves; parsing and writing the JSON
    // again could change spacing or order and break the match.
    if (!verifyEd25519(document, signature, publicKey))
        invalid(QStringLiteral("the feed's signature does not match the update key"));

    const QJsonObject fields = parseObject(document, QStringLiteral("the feed's document"));
    UpdateItem item;
    item.displayVersion = stringField(fields, QStringLiteral("version"));
    item.build = stringField(fields, QStringLiteral("build"));
    item.archiveUrl = QUrl(stringField(fields, QStringLiteral("url")), QUrl::StrictMode);
    if (!item.archiveUrl.isValid() || item.archiveUrl.scheme() != QLatin1String("https")
        || item.archiveUrl.host().isEmpty())
        invalid(QStringLiteral("the archive address is not an https address"));
    const QJsonValue length = fields.value(QStringLiteral("length"));
    // JSON numbers arrive as doubles. The default of -1 makes a missing field fail the range test,
    // and 1234.5 fails the comparison with its floor. The cap of 1e15 lies below 2^53, so each
    // accepted whole number is exact and fits qint64.
    const double lengthNumber = length.toDouble(-1);
    if (!length.isDouble() || lengthNumber <= 0 || lengthNumber != std::floor(lengthNumber) || lengthNumber > 1e15)
        invalid(QStringLiteral("field \"length\" is not a positive whole number"));
    item.archiveLength = static_cast<qint64>(lengthNumber);
    item.archiveSignature = base64Field(fields, QStringLiteral("signature"));
    if (item.archiveSignature.size() != 64)
        invalid(QStringLiteral("the archive's signature is not 64 bytes"));
    const QJsonValue notes = fields.value(QStringLiteral("notes"));
    // Missing notes are fine and become an empty string, but an explicit null is refused.
    if (!notes.isUndefined() && !notes.isString())
        invalid(QStringLiteral("field \"notes\" is not a string"));
    item.releaseNotes = notes.toString();
    return item;
}

bool isNewerVersion(const QString &candidate, const QString &current)
{
    auto a = versionParts(candidate);
    auto b = versionParts(current);
    if (!a || !b)
        return false;
    // The shorter version is padded with zeros, so "1.2" equals "1.2.0" and neither is newer. The
    // parts compare as numbers from the left, which puts "1.10" after "1.9".
    const size_t width = std::max(a->size(), b->size());
    a->resize(width, 0);
    b->resize(width, 0);
    return *a > *b;
}
