// Times the setup run over real Wine, step by step: a first run from an
// empty application-support folder (the maker's software stood in, served
// from a loopback endpoint) and a second run over the complete workspace,
// with the number of commands each run started.

#include "Foundation/LogStore.h"
#include "Setup/SetupEngine.h"
#include "support/RunTask.h"
#include "support/SetupStandIns.h"
#include "support/TestEnginePackage.h"
#include "support/WineWorkspace.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <map>
#include <mutex>

namespace {

struct StepTimes {
    std::map<int, qint64> firstUpdateMs;
    std::map<int, qint64> lastUpdateMs;
    std::map<int, QString> outcome;
};

struct Measured {
    StepTimes steps;
    double totalSeconds = 0;
    int commands = 0;
    QString error;
};

int countCommands(const QString &logsDirectory, qsizetype fromLine)
{
    QFile log(logsDirectory + QStringLiteral("/setup.log"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    static const QRegularExpression run(QStringLiteral("^\\[[^]]+\\] RUN "));
    return int(lines.mid(fromLine).filter(run).size());
}

qsizetype lineCount(const QString &logsDirectory)
{
    QFile log(logsDirectory + QStringLiteral("/setup.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).split(QLatin1Char('\n')).size() - 1 : 0;
}

Measured measure(const SetupEngine &engine)
{
    Measured result;
    std::mutex lock;
    QElapsedTimer clock;
    const qsizetype before = lineCount(engine.config.logsDirectory());
    clock.start();
    auto observer = [&](SetupStepID id, SetupStepStatus status) {
        const std::lock_guard<std::mutex> guard(lock);
        const int n = SetupStepIDs::rawValue(id);
        if (!result.steps.firstUpdateMs.count(n))
            result.steps.firstUpdateMs[n] = clock.elapsed();
        result.steps.lastUpdateMs[n] = clock.elapsed();
        if (const auto *done = std::get_if<SetupStepStatus::Completed>(&status.value))
            result.steps.outcome[n] = done->skipped ? QStringLiteral("skipped") : QStringLiteral("done");
        else if (status.isFailed())
            result.steps.outcome[n] = QStringLiteral("failed");
        else if (status.isPending())
            result.steps.outcome[n] = QStringLiteral("pending");
    };
    try {
        testsupport::runTask(engine.runAll(observer));
    } catch (const OrvaneError &e) {
        result.error = e.logDescription();
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
    }
    result.totalSeconds = clock.elapsed() / 1000.0;
    result.commands = countCommands(engine.config.logsDirectory(), before);
    return result;
}

void print(const Measured &first, const Measured &second)
{
    std::printf("\n%-4s %-34s %14s %14s\n", "step", "title", "first run (s)", "second run (s)");
    for (SetupStepID id : SetupStepIDs::allCases) {
        const int n = SetupStepIDs::rawValue(id);
        const auto seconds = [n](const Measured &m) {
            if (!m.steps.firstUpdateMs.count(n))
                return QStringLiteral("-");
            return QString::asprintf("%.2f", (m.steps.lastUpdateMs.at(n) - m.steps.firstUpdateMs.at(n)) / 1000.0) +
                   QLatin1Char(' ') + m.steps.outcome.at(n).left(4);
        };
        std::printf("%-4d %-34s %14s %14s\n", n, qPrintable(SetupStepIDs::title(id)), qPrintable(seconds(first)),
                    qPrintable(seconds(second)));
    }
    std::printf("%-39s %14.2f %14.2f\n", "whole run (s)", first.totalSeconds, second.totalSeconds);
    std::printf("%-39s %14d %14d\n", "commands started (RUN lines)", first.commands, second.commands);
    if (!first.error.isEmpty())
        std::printf("first run failed: %s\n", qPrintable(first.error));
    if (!second.error.isEmpty())
        std::printf("second run failed: %s\n", qPrintable(second.error));
}

void runWineserver(const QString &prefix, const QString &argument)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), prefix);
    process.setProcessEnvironment(environment);
    process.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wineserver"), {argument});
    process.waitForFinished(60000);
}

void setDefault(const char *name, const char *value)
{
    if (qEnvironmentVariableIsEmpty(name))
        qputenv(name, value);
}

} // namespace

int main(int argc, char **argv)
{
    setDefault("ORVANE_SOURCE_DIR", ORVANE_BENCH_SOURCE_DIR);
    setDefault("ORVANE_BINARY_DIR", ORVANE_BENCH_BINARY_DIR);
    setDefault("ORVANE_TEST_ENGINE_DIR", ORVANE_BENCH_ENGINE_DIR);
    QCoreApplication app(argc, argv);

    const QString scratch = qEnvironmentVariableIsEmpty("ORVANE_BENCH_DIR") ? QDir::tempPath()
                                                                            : qEnvironmentVariable("ORVANE_BENCH_DIR");
    QTemporaryDir root(scratch + QStringLiteral("/orvane-bench-setup-XXXXXX"));
    const TestEnginePackage package(root.path());
    SetupStandIns::MakerEndpoint endpoint;

    EngineConfig::Fields fields = package.fields();
    fields.winetricksScript = SetupStandIns::writeWinetricks(root.path() + QStringLiteral("/standin/winetricks"),
                                                             SetupStandIns::DotNetBehaviour::install);
    fields.haltechDownloadURL = endpoint.endpointURL();
    const EngineConfig config(fields);
    auto logs = std::make_shared<LogStore>(config.logsDirectory());
    SetupEngine engine(config, logs, WineRunner(config, logs));
    engine.downloadOptions = endpoint.downloadOptions();
    engine.installerTrust = SetupStandIns::trust();

    const Measured first = measure(engine);
    // The second run finds the wineserver gone, as after a restart.
    runWineserver(config.prefixDirectory(), QStringLiteral("-w"));
    const Measured second = measure(engine);
    print(first, second);

    runWineserver(config.prefixDirectory(), QStringLiteral("-k"));
    return first.error.isEmpty() && second.error.isEmpty() ? 0 : 1;
}
