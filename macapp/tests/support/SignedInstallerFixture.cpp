/*
 * Locates the signed installer fixtures and offers the trust settings and file helpers that tests
 * use with them. path() and trustSettings() both go through directory(), so either can trigger the
 * build. The two file helpers throw on failure instead of returning an error.
 */
#include "support/SignedInstallerFixture.h"

#include "support/FixtureScript.h"

#include <QFile>

#include <stdexcept>

namespace {

QString fixtureFolder()
{
    // A non-empty value replaces the default folder, both for building and for lookup; an empty
    // one counts as unset.
    const QByteArray configured = qgetenv("ORVANE_TEST_INSTALLER_FIXTURES");
    if (!configured.isEmpty())
        return QString::fromLocal8Bit(configured);
    return testsupport::fixtureFolder(QStringLiteral("installer"));
}

} // namespace

namespace SignedInstallerFixture {

QString directory()
{
    return testsupport::buildOnce(
        testsupport::sourcePath(QStringLiteral("macapp/tests/Setup/fixtures/make-signed-installers.sh")),
        fixtureFolder(), {}, "the signed installer fixtures");
}

QString path(const QString &name)
{
    return directory() + QLatin1Char('/') + name;
}

AuthenticodeTrustSettings trustSettings()
{
    AuthenticodeTrustSettings settings;
    settings.trustedAuthorityFiles = {path(QStringLiteral("pki/root.pem"))};
    return settings;
}

QStringList validInstallers()
{
    return {QStringLiteral("pe32-rsa-sha256.exe"),    QStringLiteral("pe32-rsa-sha1.exe"),
            QStringLiteral("pe32-ec-sha512.exe"),     QStringLiteral("pe32plus-ec-sha384.exe"),
            QStringLiteral("pe32plus-rsa-sha512.exe"), QStringLiteral("pe32plus-rsa-sha256.exe"),
            QStringLiteral("without-nsp.exe"),        QStringLiteral("NexusInstallPackageWeb.exe")};
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Comparing the count with the full size turns a short write into an error too, so a test does
    // not go on with a cut-off file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace SignedInstallerFixture
