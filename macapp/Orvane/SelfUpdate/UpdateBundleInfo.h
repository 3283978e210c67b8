#pragma once
// What the program's build configuration says about its own updates: the
// versions it carries, the feed it reads and the Ed25519 key that signs the
// feed and its archives.

#include <QByteArray>
#include <QString>

#include <optional>

struct UpdateBundleInfo {
    QString bundleIdentifier;
    std::optional<QString> feedURL;
    std::optional<QString> publicKey;
    std::optional<QString> shortVersion;
    std::optional<QString> version;
    // The default of automatic checks when the settings hold none.
    std::optional<bool> automaticChecks;

    // The values this build was configured with (ORVANE_SELF_UPDATE_* in CMake).
    static UpdateBundleInfo fromBuildConfiguration();
};

// The raw 32-byte Ed25519 public key in `text` (standard base64, surrounding
// whitespace ignored); none for anything else, placeholders included.
std::optional<QByteArray> decodeUpdatePublicKey(const QString &text);

// Updates may run: the key decodes to an Ed25519 key and the feed is an
// https address with a host.
bool isSelfUpdateConfigured(const std::optional<QString> &feedURL, const std::optional<QString> &publicKey);
