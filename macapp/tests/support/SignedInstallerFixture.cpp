#include "SignedInstallerFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

#include <stdexcept>

namespace {

QString fixtureFolder()
{
    const QByteArray configured = qgetenv("ORVANE_TEST_INSTALLER_FIXTURES");
    if (!configured.isEmpty())
        return QString::fromLocal8Bit(configured);
    const QByteArray binary = qgetenv("ORVANE_BINARY_DIR");
    const QString root = binary.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(binary);
    return root + QStringLiteral("/test-fixtures/installer");
}

QString fixtureScript()
{
    const QByteArray source = qgetenv("ORVANE_SOURCE_DIR");
    // Run directly, a test finds the script beside this file's own source.
    const QString root = source.isEmpty() ? QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/../../..")
                                          : QString::fromLocal8Bit(source);
    return root + QStringLiteral("/macapp/tests/Setup/fixtures/make-signed-installers.sh");
}

} // namespace

namespace SignedInstallerFixture {

QString directory()
{
    static QMutex mutex;
    static QString built;
    QMutexLocker lock(&mutex);
    if (!built.isEmpty())
        return built;
    const QString folder = fixtureFolder();
    // The script returns at once when its stamp is current.
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"), {fixtureScript(), folder});
    if (!script.waitForFinished(120000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        throw std::runtime_error("building the signed installer fixtures failed: " + script.readAll().toStdString());
    built = folder;
    return built;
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
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace SignedInstallerFixture
