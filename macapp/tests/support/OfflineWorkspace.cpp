/*
 * Lays out on disk what a finished setup leaves behind, so that engine checks can run against it
 * without running setup. makeComplete() combines stored registry hives, component files from the
 * test package and small placeholder programs, then runs the WiFi shim installer over the result.
 * The edit methods change one hive afterwards, which lets a test break a single thing in a
 * complete workspace. Paths and logs all derive from the package's configuration, so the engine
 * and the helpers look at the same folders.
 */
#include "support/OfflineWorkspace.h"

#include "support/RunTask.h"
#include "support/TempDir.h"

#include "Foundation/LogStore.h"
#include "Setup/LocalSignInCheck.h"
#include "WiFi/WiFiShimInstaller.h"

#include <QFileInfo>
#include <QProcess>

#include <stdexcept>

namespace {

// Runs the xz program, which therefore has to be on the PATH, and returns the unpacked bytes from
// its standard output. Throws when it takes longer than 60 seconds or exits with an error.
QByteArray unpackXz(const QString &path)
{
    QProcess xz;
    xz.start(QStringLiteral("xz"), {QStringLiteral("-dc"), path});
    if (!xz.waitForFinished(60000) || xz.exitCode() != 0)
        throw std::runtime_error("xz could not unpack " + path.toStdString());
    return xz.readAllStandardOutput();
}

// The hives of a workspace that setup configured completely.
struct ConfiguredHives {
    QByteArray system;
    QByteArray user;
    static const ConfiguredHives &get()
    {
        // Loaded once per process, since unpacking for each workspace would be slow. If loading
        // throws, the static stays uninitialised and the next call tries again.
        static const ConfiguredHives hives = [] {
            const QString folder = qEnvironmentVariable("ORVANE_SOURCE_DIR")
                                 + QStringLiteral("/macapp/tests/Foundation/registry-snapshot-data/configured");
            return ConfiguredHives{unpackXz(folder + QStringLiteral("/system.reg.xz")),
                                   TempDir::readFile(folder + QStringLiteral("/user.reg"))};
        }();
        return hives;
    }
};

using Component = TestEnginePackage::Component;

// Short names for the support library's file helpers.
const auto writeAt = &TempDir::writeFileAt;
// These hold pointers to static functions, so a call through them passes the same arguments but
// can use no default ones.
const auto copyTo = &TempDir::copyFileTo;

} // namespace

QByteArray versionedProgram()
{
    // The marker and its padding take 128 bytes, so the version record starts at offset 128.
    QByteArray bytes = QByteArrayLiteral("MZ") + QByteArray(126, '\0');
    const unsigned char record[] = {0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00, // signature, structure version
                                    0x04, 0x00, 0x05, 0x00, 0x15, 0x00, 0x03, 0x00}; // 5.4 / 3.21
    bytes.append(reinterpret_cast<const char *>(record), sizeof record);
    // Pads the 16 bytes above to a record of 52, then adds 64 more: 36 + 64 = 100 zero bytes, and
    // 128 + 16 + 100 = 244 in all.
    bytes.append(QByteArray(52 - sizeof record + 64, '\0'));
    return bytes;
}


// The log store is made from the package's configuration, so package has to be initialised before
// logStore.
OfflineWorkspace::OfflineWorkspace() : logStore(std::make_shared<LogStore>(package.config().logsDirectory())) {}

// Each call builds a new engine, but all of them write to this workspace's one log store.
SetupEngine OfflineWorkspace::engine() const
{
    const EngineConfig config = package.config();
    return SetupEngine(config, logStore, WineRunner(config, logStore));
}

QString OfflineWorkspace::prefix(const QString &relative) const
{
    const QString folder = package.config().prefixDirectory();
    // An empty name gives the folder itself, without a trailing slash.
    return relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
}

QString OfflineWorkspace::nsp(const QString &name) const
{
    return package.config().nspDirectory() + QLatin1Char('/') + name;
}

QString OfflineWorkspace::appLog() const
{
    return QString::fromUtf8(TempDir::readFile(package.config().logsDirectory() + QStringLiteral("/app.log")));
}

QString OfflineWorkspace::setupLog() const
{
    return QString::fromUtf8(TempDir::readFile(package.config().logsDirectory() + QStringLiteral("/setup.log")));
}

void OfflineWorkspace::makeComplete()
{
    // Both hives have to be in place before editSystemHive() or editUserHive() can be used, as
    // those change existing files.
    const ConfiguredHives &hives = ConfiguredHives::get();
    writeAt(prefix(QStringLiteral("system.reg")), hives.system);
    writeAt(prefix(QStringLiteral("user.reg")), hives.user);
    // On 64-bit Windows system32 holds the native DLLs and syswow64 the 32-bit ones, so the two
    // builds must not be swapped.
    copyTo(package.path(Component::localAuthArm64x), prefix(QStringLiteral("drive_c/windows/system32/cvnlocalauth.dll")));
    copyTo(package.path(Component::localAuthI686), prefix(QStringLiteral("drive_c/windows/syswow64/cvnlocalauth.dll")));
    // As setup leaves it once the package's self-check signed in.
    LocalSignInCheckRecord::write(prefix(), true, QString());
    copyTo(package.path(Component::fileDialogArm64x),
         prefix(QStringLiteral("drive_c/windows/system32/cvnfiledialog.dll")));
    copyTo(package.path(Component::fileDialogI686), prefix(QStringLiteral("drive_c/windows/syswow64/cvnfiledialog.dll")));
    // The list comes from the engine, so the copied fonts are the ones it knows as bundled.
    for (const QString &font : engine().bundledFontFiles())
        copyTo(font, prefix(QStringLiteral("drive_c/windows/Fonts/")) + QFileInfo(font).fileName());
    writeAt(nsp(QStringLiteral("NSP.exe")), versionedProgram());
    copyTo(package.path(Component::ftd2xxShim), nsp(QStringLiteral("FTD2XX.dll")));
    writeAt(prefix(QStringLiteral("drive_c/Program Files (x86)/Haltech/Haltech Datalog Viewer/DataLogViewer.exe")),
          QByteArrayLiteral("MZ"));
    const QString extracted = package.config().extractedDirectory();
    // Placeholders of 11 bytes each, 8 from the hex text and 3 letters; they cannot be installed.
    for (const char *name : {"NSPSetup_5.4.3.21.msi", "NexusUpdaterSetup_2.1.0.msi", "DLVSetup_1.9.7.msi"})
        writeAt(extracted + QLatin1Char('/') + QLatin1String(name), QByteArray::fromHex("d0cf11e0a1b11ae1") + "msi");
    // Comes last, after the program folder has been filled, and finishes before makeComplete()
    // returns.
    testsupport::runTask(WiFiShimInstaller(package.config(), logStore).ensureInstalled(QStringLiteral("app.log")));
}

void OfflineWorkspace::editSystemHive(const QByteArray &from, const QByteArray &to)
{
    editHive(QStringLiteral("system.reg"), from, to);
}

void OfflineWorkspace::editUserHive(const QByteArray &from, const QByteArray &to)
{
    editHive(QStringLiteral("user.reg"), from, to);
}

void OfflineWorkspace::editHive(const QString &name, const QByteArray &from, const QByteArray &to)
{
    QByteArray hive = TempDir::readFile(prefix(name));
    // A pattern that is not found throws; otherwise a test would go on with an unchanged hive and
    // could pass for the wrong reason.
    if (!hive.contains(from))
        throw std::runtime_error(name.toStdString() + " has no " + from.toStdString());
    // Replaces every occurrence, so a pattern has to be long enough to match only the entry that
    // is meant.
    writeAt(prefix(name), hive.replace(from, to));
}
