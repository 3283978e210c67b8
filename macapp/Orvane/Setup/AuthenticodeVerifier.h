#pragma once
// Decides whether a Windows executable on disk is an untouched installer
// signed by the ECU maker: reads the PE certificate table, parses the PKCS #7
// SignedData itself, recomputes the Authenticode image digest and leaves the
// certificate work (signature, chain, name) to OpenSSL. It never runs,
// changes, moves or removes the file.

#include "Foundation/Errors.h"
#include "Setup/AuthenticodeSignedData.h"
#include "Setup/PEImageLayout.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

struct VerifiedAuthenticode {
    QString signerSummary;    // the signer certificate's display name; may be empty
    QString digestAlgorithm;  // "SHA-1", "SHA-256", "SHA-384" or "SHA-512"
};

// Who may sign the installer. The defaults are the shipped policy: the
// system's trust store and the maker's two names; tests give their own
// authority.
struct AuthenticodeTrustSettings {
    // PEM files whose certificates are the only trusted authorities; empty
    // means the system's default trust store.
    QStringList trustedAuthorityFiles;
    // Lower-case texts of which the signer's display name must contain one.
    QStringList allowedSignerNames = {QStringLiteral("lockin pty ltd"), QStringLiteral("haltech")};
};

class AuthenticodeError : public OrvaneError {
public:
    enum class Kind { malformedSignature = 1, untrustedChain, unexpectedSigner, notPEFile, unsignedFile, digestMismatch };

    static AuthenticodeError malformedSignature(const QString &detail) { return {Kind::malformedSignature, detail}; }
    static AuthenticodeError untrustedChain(const QString &detail) { return {Kind::untrustedChain, detail}; }
    static AuthenticodeError unexpectedSigner(const QString &detail) { return {Kind::unexpectedSigner, detail}; }
    static AuthenticodeError notPEFile() { return {Kind::notPEFile, {}}; }
    static AuthenticodeError unsignedFile() { return {Kind::unsignedFile, {}}; }
    static AuthenticodeError digestMismatch() { return {Kind::digestMismatch, {}}; }

    Kind kind() const noexcept { return m_kind; }
    const QString &detail() const noexcept { return m_detail; }
    bool operator==(const AuthenticodeError &other) const
    {
        return m_kind == other.m_kind && m_detail == other.m_detail;
    }

    static QString describe(Kind kind, const QString &detail);
    static inline const QString kDomain = QStringLiteral("Orvane.Authenticode");

private:
    AuthenticodeError(Kind kind, const QString &detail);
    Kind m_kind;
    QString m_detail;
};

namespace AuthenticodeVerifier {

// Throws AuthenticodeError, or FileSystemError when the file's attributes
// cannot be read or it cannot be opened or read.
VerifiedAuthenticode verifyHaltechInstaller(const QString &path, const AuthenticodeTrustSettings &settings = {});

// The same on Qt's thread pool, for callers on the event loop.
QCoro::Task<VerifiedAuthenticode> verifyHaltechInstallerAsync(QString path, AuthenticodeTrustSettings settings = {});

// The steps, public for their tests.
PECertTable parsePECertTable(const QString &path);
ParsedSignedData parseSignedData(const QByteArray &pkcs7DER);
QByteArray computePEAuthenticodeHash(const QString &path, const PELayout &layout, DigestAlg algorithm);
QByteArray hashData(const QByteArray &data, DigestAlg algorithm);
bool constantTimeEqual(const QByteArray &a, const QByteArray &b);
QByteArray stripLeadingZero(const QByteArray &bytes);
bool isAllowedHaltechSigner(const QString &summary, const QStringList &allowedNames = AuthenticodeTrustSettings{}.allowedSignerNames);

} // namespace AuthenticodeVerifier
