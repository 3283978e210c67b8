#include "WiFiShimFolder.h"

#include "Foundation/WineRunner.h"
#include "WiFi/WiFiShimInstaller.h"
#include "support/TempDir.h"
#include "support/WineWorkspace.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <stdexcept>

namespace {

QByteArray readFile(const QString &path)
{
    // Unlike TempDir::readFile, an unreadable library is an error here.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot read " + path).toStdString());
    return file.readAll();
}

} // namespace

WiFiShimFolder::WiFiShimFolder(Library library)
    : m_dir(QDir::tempPath() + QStringLiteral("/wifi-shim-XXXXXX"))
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    m_path = m_dir.path();
    if (library == Library::none)
        return;
    TempDir::copyFileTo(buildDirectory() + QStringLiteral("/cvn-iphlpapi.dll"), path(WiFiShimInstaller::kShimFileName));
    if (library == Library::fake) {
        TempDir::copyFileTo(buildDirectory() + QStringLiteral("/fake-iphlpwine.dll"),
                            path(WiFiShimInstaller::kForwarderFileName));
    } else if (library == Library::wine) {
        const QString builtin = WiFiShimInstaller::defaultWineBuiltinIPHelper(WineWorkspace::wineRoot());
        TempDir::writeFileAt(path(WiFiShimInstaller::kForwarderFileName),
                             WiFiShimInstaller::makeNativeForwarderBytes(readFile(builtin)));
    }
}

QString WiFiShimFolder::buildDirectory()
{
    return QStringLiteral(WIFI_BUILD_DIR);
}

QString WiFiShimFolder::path(const QString &name) const
{
    return name.isEmpty() ? m_path : m_path + QLatin1Char('/') + name;
}

QString WiFiShimFolder::windowsPath(const QString &name) const
{
    return WineRunner::windowsPath(path(name));
}

void WiFiShimFolder::addProgram(const QString &fileName) const
{
    TempDir::copyFileTo(buildDirectory() + QLatin1Char('/') + fileName, path(fileName));
}

WiFiShimFolder::Run WiFiShimFolder::run(const QString &program, const QStringList &arguments,
                                        const Variables &variables, int timeoutMs) const
{
    Variables all = {
        {QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml=d;winemenubuilder.exe=d;iphlpapi=n,b")},
        {QStringLiteral("CVN_WIFI_STATE_FILE"), windowsPath(QStringLiteral("wifi-state.ini"))},
        {QStringLiteral("CVN_WIFI_IFACES"), std::nullopt},
        {QStringLiteral("NSP_NET_LABELS"), std::nullopt},
        {QStringLiteral("CVN_WIFI_TARGET"), std::nullopt},
        {QStringLiteral("CVN_WIFI_MODE"), std::nullopt},
        {QStringLiteral("CVN_WIFI_ECU_ANSWERING"), std::nullopt},
        {QStringLiteral("CVN_WIFI_LOG"), std::nullopt},
    };
    for (const auto &[name, value] : variables)
        all[name] = value;

    QProcess process;
    process.setProcessEnvironment(WineWorkspace::templateProgramEnvironment(all));
    process.setWorkingDirectory(m_path);
    process.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), QStringList{path(program)} + arguments);
    Run result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        result.errors = "the program did not finish\n";
    }
    result.output = process.readAllStandardOutput().replace("\r\n", "\n");
    result.errors += process.readAllStandardError();
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}
