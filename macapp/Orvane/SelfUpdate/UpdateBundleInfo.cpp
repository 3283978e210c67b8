/*
 * Turns the build's configuration macros into an UpdateBundleInfo and decides whether updates may
 * run at all. Empty text becomes an absent value, so later code tests for presence instead of
 * comparing strings. The key is kept as text and decoded on demand, both for the configuration
 * test and for callers that need its raw bytes.
 */
#include "SelfUpdate/UpdateBundleInfo.h"

#include <QUrl>

namespace {

constexpr qsizetype kEd25519PublicKeyBytes = 32;

std::optional<QString> configured(const char *value)
{
    const QString text = QString::fromUtf8(value);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Case is ignored, so "ON" and "on" both give true. Other text, empty included, gives no value
// instead of false, which leaves the default to the caller.
std::optional<bool> configuredBool(const char *value)
{
    const QString text = QString::fromUtf8(value).toLower();
    if (text == QLatin1String("on") || text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("off") || text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    return std::nullopt;
}

} // namespace

UpdateBundleInfo UpdateBundleInfo::fromBuildConfiguration()
{
    UpdateBundleInfo info;
    info.bundleIdentifier = QStringLiteral(ORVANE_BUNDLE_IDENTIFIER);
    info.feedURL = configured(ORVANE_SELF_UPDATE_FEED_URL);
    info.publicKey = configured(ORVANE_SELF_UPDATE_PUBLIC_KEY);
    info.shortVersion = configured(ORVANE_VERSION);
    info.version = configured(ORVANE_BUILD_NUMBER);
    info.automaticChecks = configuredBool(ORVANE_SELF_UPDATE_AUTOMATIC_CHECKS);
    return info;
}

std::optional<QByteArray> decodeUpdatePublicKey(const QString &text)
{
    const QByteArray trimmed = text.trimmed().toLatin1();
    if (trimmed.isEmpty() || trimmed.startsWith("REPLACE_WITH_"))
        return std::nullopt;
    // Aborting on errors matters: the lenient mode skips bad characters, so a damaged key could
    // still yield bytes.
    const auto decoded = QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != kEd25519PublicKeyBytes)
        return std::nullopt;
    return decoded.decoded;
}

bool isSelfUpdateConfigured(const std::optional<QString> &feedURL, const std::optional<QString> &publicKey)
{
    if (!feedURL || !publicKey || !decodeUpdatePublicKey(*publicKey))
        return false;
    const QUrl url(feedURL->trimmed(), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}
