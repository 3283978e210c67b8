/*
 * Turns 16 random bytes into a hex token, with the random source passed in so that a caller can
 * replace OpenSSL's generator. A source that returns false ends in a thrown error that carries
 * OpenSSL's newest queued error as its detail.
 */
#include "Session/SessionTokens.h"

#include "Session/SessionLauncherError.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <QByteArray>

#include <array>
#include <climits>

namespace {

constexpr std::size_t kTokenRandomBytes = 16;

// The newest queued OpenSSL error, for the log; empty when none was queued.
QString lastOpenSSLError()
{
    const unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return {};
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    // Peeking removes nothing, so the queue is emptied here lest a later failure that queues
    // nothing reports this one.
    ERR_clear_error();
    return QString::fromLatin1(text.data());
}

} // namespace

bool systemSecureRandomBytes(unsigned char *bytes, std::size_t size)
{
    // RAND_bytes takes an int count, so a larger size is refused before the cast could change it.
    if (size > static_cast<std::size_t>(INT_MAX))
        return false;
    return RAND_bytes(bytes, static_cast<int>(size)) == 1;
}

QString generateBridgeToken(const SecureRandomSource &source)
{
    std::array<unsigned char, kTokenRandomBytes> bytes{};
    if (!source(bytes.data(), bytes.size()))
        throw SessionLauncherError::launchFailed(QStringLiteral("the system's secure random generator failed."),
                                                 lastOpenSSLError());
    const QByteArray raw(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return QString::fromLatin1(raw.toHex());
}
