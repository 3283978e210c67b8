/*
 * Gives a test its own copy of a template Wine prefix and runs programs in it. The constructor
 * makes a temporary folder, checks the template, creates the folders around the prefix and then
 * copies. The paths all derive from m_root, so the configuration, the runner and the direct
 * program runs meet in the same prefix. Programs started here go through runProgram, which points
 * WINEPREFIX at the copy and folds failures into the exit code. The destructor stops the
 * wineserver before the folder is removed.
 */
#include "WineWorkspace.h"

#include "Foundation/LogStore.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <stdexcept>

namespace {

std::string text(const QString &s)
{
    return s.toStdString();
}

// Tests that only run programs use the template itself, so its wineserver
// may be saving the registry while another test copies it: Wine writes a
// temporary file beside each hive and renames it over, and a copy that meets
// one as it vanishes fails. The hives themselves are always whole, so the
// copy is simply made again.
void copyTemplate(const QString &source, const QString &destination)
{
    constexpr int kAttempts = 5;
    QString errors;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        QProcess copy;
        copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("--reflink=auto"), source, destination});
        // A full success needs all three: cp ended in time, did not crash and returned 0.
        if (copy.waitForFinished(120000) && copy.exitStatus() == QProcess::NormalExit && copy.exitCode() == 0)
            return;
        errors = QString::fromLocal8Bit(copy.readAllStandardError());
        // The partial copy has to go before the next try: cp given an existing folder as
        // destination would put the template inside it, as prefix/<template name>, instead of
        // making the prefix itself.
        QDir(destination).removeRecursively();
        QThread::msleep(200);
    }
    throw std::runtime_error("copying the template workspace failed: " + text(errors));
}

} // namespace

WineWorkspace::WineWorkspace()
    : m_dir(QDir::tempPath() + QStringLiteral("/orvane-wine-XXXXXX"))
{
    if (!m_dir.isValid())
        throw std::runtime_error("could not create a temporary folder for the Wine workspace");
    // Symbolic links in the temporary path are resolved once here, so paths built on m_root start
    // from its canonical form.
    m_root = QFileInfo(m_dir.path()).canonicalFilePath();

    const QString source = templatePrefix();
    // system.reg stands for a prefix that was really built. Checking it first gives a message that
    // says what to do, rather than five failed copies.
    if (source.isEmpty() || !QFileInfo(QDir(source).filePath(QStringLiteral("system.reg"))).isFile())
        throw std::runtime_error("no template Wine workspace at '" + text(source) +
                                 "'; run the test through ctest so the wine_workspace fixture builds it");
    if (!QDir().mkpath(appSupportDirectory()) || !QDir().mkpath(logsDirectory()))
        throw std::runtime_error("could not create the workspace folders under " + text(m_root));

    // The prefix folder must not exist yet; only its parent was made above, so that cp creates the
    // folder under that name.
    copyTemplate(source, prefixDirectory());
    m_logStore = std::make_shared<LogStore>(logsDirectory());
}

WineWorkspace::~WineWorkspace()
{
    // Members are destroyed after this body, so the programs are told to end and the registry is
    // written while the folder still exists. If the constructor throws, this does not run, but
    // m_dir still removes its folder.
    stopWineserver();
}

QString WineWorkspace::templatePrefix()
{
    return qEnvironmentVariable("ORVANE_TEST_WINE_TEMPLATE");
}

QProcessEnvironment WineWorkspace::templateProgramEnvironment(const std::map<QString, std::optional<QString>> &variables)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), templatePrefix());
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml=d;winemenubuilder.exe=d"));
    // Removed before the caller's variables are applied, so a test can bring a display back:
    // {"DISPLAY", ":5"} sets it, while a name with no value is removed.
    environment.remove(QStringLiteral("DISPLAY"));
    for (const auto &[name, value] : variables) {
        if (value)
            environment.insert(name, *value);
        else
            environment.remove(name);
    }
    return environment;
}

QString WineWorkspace::wineRoot()
{
    const QString configured = qEnvironmentVariable("ORVANE_TEST_WINE_ROOT");
    // A variable set to nothing counts as unset.
    return configured.isEmpty() ? QStringLiteral("/usr") : configured;
}

QString WineWorkspace::appSupportDirectory() const
{
    return m_root + QStringLiteral("/appsupport");
}

QString WineWorkspace::prefixDirectory() const
{
    return appSupportDirectory() + QStringLiteral("/prefix");
}

QString WineWorkspace::logsDirectory() const
{
    return m_root + QStringLiteral("/logs");
}

EngineConfig::Fields WineWorkspace::fields() const
{
    // Starts from the defaults under m_root, then puts in the folders this object really made, so
    // a config built from these fields finds the copied prefix.
    EngineConfig::Fields fields = EngineConfig::fieldsUnder(m_root);
    fields.wineRoot = wineRoot();
    fields.appSupportDirectory = appSupportDirectory();
    fields.logsDirectory = logsDirectory();
    return fields;
}

EngineConfig WineWorkspace::config() const
{
    return EngineConfig(fields());
}

WineRunner WineWorkspace::runner() const
{
    // Each call builds a new runner, but they share one log store.
    return WineRunner(config(), m_logStore);
}

ProcessResult WineWorkspace::runWine(const QStringList &arguments, int timeoutMs) const
{
    return runProgram(wineRoot() + QStringLiteral("/bin/wine"), arguments, timeoutMs);
}

ProcessResult WineWorkspace::runWine64(const QStringList &arguments, int timeoutMs) const
{
    return runProgram(runner().wine64Program(), arguments, timeoutMs);
}

ProcessResult WineWorkspace::createService(const QString &name, const QString &binpath) const
{
    const QStringList arguments = {QStringLiteral("sc"), QStringLiteral("create"), name, QStringLiteral("binpath="),
                                   binpath};
    const QString program = wineRoot() + QStringLiteral("/bin/wine");
    QDeadlineTimer deadline(120000);
    for (;;) {
        // The sc trace goes to standard error, which runProgram merges into the output searched
        // below. "binpath=" and its value are separate arguments, as sc expects.
        ProcessResult result = runProgram(program, arguments, 60000, QStringLiteral("-all,+sc"));
        const bool managerUnreachable = result.exitCode != 0
            && result.output.contains(QLatin1String("failed to open service manager"));
        // Any other failure is returned at once. The deadline is looked at only between attempts,
        // so an attempt begun just before 120 s can still use its own 60 s.
        if (!managerUnreachable || deadline.hasExpired())
            return result;
        QThread::msleep(500);
    }
}

void WineWorkspace::stopWineserver() const
{
    const QString wineserver = wineRoot() + QStringLiteral("/bin/wineserver");
    // The kill comes first because -w alone would wait until the programs left by themselves.
    runProgram(wineserver, {QStringLiteral("-k")}, 20000);
    runProgram(wineserver, {QStringLiteral("-w")}, 60000);
}

QByteArray WineWorkspace::systemReg() const
{
    QFile file(prefixDirectory() + QStringLiteral("/system.reg"));
    // A file that cannot be opened reads as empty. Wine keeps changes in the wineserver and saves
    // them later, so call stopWineserver() first to see recent ones.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray WineWorkspace::userReg() const
{
    QFile file(prefixDirectory() + QStringLiteral("/user.reg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ProcessResult WineWorkspace::runProgram(const QString &program, const QStringList &arguments, int timeoutMs,
                                        const QString &wineDebug) const
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), prefixDirectory());
    environment.insert(QStringLiteral("WINEDEBUG"), wineDebug);
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mshtml=d;winemenubuilder.exe=d"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ProcessResult result;
    // Also false when the program could not be started. That, a timeout and a crash all give -1,
    // and the output read up to then is still returned.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        result.exitCode = -1;
    } else {
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    result.output = QString::fromUtf8(process.readAll());
    return result;
}
