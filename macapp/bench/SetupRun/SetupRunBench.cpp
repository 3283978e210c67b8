// Times the setup run over real Wine, step by step: a first run from an
// empty application-support folder (the maker's software stood in, served
// from a loopback endpoint) and five second runs over the complete
// workspace, each from a stopped wineserver as after a restart, with the
// number of commands each run started and how long the workspace's
// wineserver outlived each second run. Between them, as the reference, the
// same second run without the pre-start of the wineserver. Goal: every
// second run under 1 s.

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

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace {

// All three maps are keyed by the step's raw value. A step that sent no update has no entry, so
// readers check with count() before at(). A step's duration is its last update minus its first.
struct StepTimes {
    std::map<int, qint64> firstUpdateMs;
    std::map<int, qint64> lastUpdateMs;
    std::map<int, QString> outcome;
};

// One run's result. It is filled in even when the run throws: error then holds the text, and an
// empty error means runAll returned normally.
struct Measured {
    StepTimes steps;
    double totalSeconds = 0;
    int commands = 0;
    QString error;
};

// Counts the RUN lines from index fromLine on, so that earlier runs in the same setup.log are left
// out. It returns 0 when the log cannot be opened.
int countCommands(const QString &logsDirectory, qsizetype fromLine)
{
    QFile log(logsDirectory + QStringLiteral("/setup.log"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    // The pattern is anchored to a bracketed prefix at the start of the line: "[x] RUN wine"
    // counts, while a line that merely mentions RUN further on does not.
    static const QRegularExpression run(QStringLiteral("^\\[[^]]+\\] RUN "));
    return int(lines.mid(fromLine).filter(run).size());
}

// The number of finished lines, used as the index of the first line the next run will write.
// "a\nb\n" splits into three parts, the last one empty, so the result is 2 and mid(2) in
// countCommands skips exactly a and b. A missing log gives 0.
qsizetype lineCount(const QString &logsDirectory)
{
    QFile log(logsDirectory + QStringLiteral("/setup.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).split(QLatin1Char('\n')).size() - 1 : 0;
}

// Runs the whole setup once and gathers its times, commands and error. The log length is taken
// before the clock starts, so reading the log is not part of the measured time.
Measured measure(const SetupEngine &engine)
{
    Measured result;
    std::mutex lock;
    QElapsedTimer clock;
    const qsizetype before = lineCount(engine.config.logsDirectory());
    clock.start();
    // The observer writes into locals of this function by reference, which holds because runTask
    // returns before they go out of scope. The mutex keeps the maps whole should updates arrive on
    // different threads.
    auto observer = [&](SetupStepID id, SetupStepStatus status) {
        const std::lock_guard<std::mutex> guard(lock);
        const int n = SetupStepIDs::rawValue(id);
        if (!result.steps.firstUpdateMs.count(n))
            result.steps.firstUpdateMs[n] = clock.elapsed();
        // Overwritten by every update, so the final one stands. A step with a single update gets
        // nearly the same value twice and shows as 0.00.
        result.steps.lastUpdateMs[n] = clock.elapsed();
        if (const auto *done = std::get_if<SetupStepStatus::Completed>(&status.value))
            result.steps.outcome[n] = done->skipped ? QStringLiteral("skipped") : QStringLiteral("done");
        else if (status.isFailed())
            result.steps.outcome[n] = QStringLiteral("failed");
        else if (status.isPending())
            result.steps.outcome[n] = QStringLiteral("pending");
    };
    // An error is kept as text instead of ending the bench, so the table is still printed with the
    // steps the run did reach.
    try {
        testsupport::runTask(engine.runAll(observer));
    } catch (const OrvaneError &e) {
        result.error = e.logDescription();
    } catch (const std::exception &e) {
        result.error = QString::fromUtf8(e.what());
    }
    // Read after the try block, so a failed run also gets its time up to the failure.
    result.totalSeconds = clock.elapsed() / 1000.0;
    result.commands = countCommands(engine.config.logsDirectory(), before);
    return result;
}

constexpr int kSecondRuns = 5;
constexpr double kSecondRunGoalSeconds = 1.0;

// Ascending order is what print relies on: front is the minimum, back the maximum and the middle
// element the median. The runs themselves keep their order.
std::vector<double> sortedTotals(const std::vector<Measured> &runs)
{
    std::vector<double> totals;
    for (const Measured &run : runs)
        totals.push_back(run.totalSeconds);
    std::sort(totals.begin(), totals.end());
    return totals;
}

// Prints one column for each second run. The lingers and the references were collected in the same
// loop, so entry i of each belongs under "second i + 1".
void print(const Measured &first, const std::vector<Measured> &seconds, const std::vector<double> &serverLingers,
           const std::vector<Measured> &references)
{
    std::printf("\n%-4s %-34s %11s", "step", "title", "first (s)");
    for (size_t i = 0; i < seconds.size(); ++i)
        std::printf(" %9s", qPrintable(QStringLiteral("second %1").arg(i + 1)));
    std::printf("\n");
    // One step's cell: "-" without any update, otherwise the seconds between first and last
    // update. Updates at 1200 and 3450 ms give "2.25", and with the outcome "skipped" cut to four
    // letters "2.25 skip".
    const auto cell = [](const Measured &m, int n, bool withOutcome) {
        if (!m.steps.firstUpdateMs.count(n))
            return QStringLiteral("-");
        QString text =
            QString::asprintf("%.2f", (m.steps.lastUpdateMs.at(n) - m.steps.firstUpdateMs.at(n)) / 1000.0);
        if (withOutcome)
            text += QLatin1Char(' ') + (m.steps.outcome.count(n) ? m.steps.outcome.at(n).left(4) : QString());
        return text;
    };
    for (SetupStepID id : SetupStepIDs::allCases) {
        const int n = SetupStepIDs::rawValue(id);
        std::printf("%-4d %-34s %11s", n, qPrintable(SetupStepIDs::title(id)), qPrintable(cell(first, n, true)));
        for (const Measured &second : seconds)
            std::printf(" %9s", qPrintable(cell(second, n, false)));
        std::printf("\n");
    }
    // The width 39 is the step column (4), a space and the title column (34), so these rows line
    // up with the table above.
    std::printf("%-39s %11.2f", "whole run (s)", first.totalSeconds);
    for (const Measured &second : seconds)
        std::printf(" %9.2f", second.totalSeconds);
    std::printf("\n%-39s %11d", "commands started (RUN lines)", first.commands);
    for (const Measured &second : seconds)
        std::printf(" %9d", second.commands);
    std::printf("\n%-39s %11s", "wineserver gone after the run (s)", "");
    for (double linger : serverLingers)
        std::printf(" %9s", linger < 0 ? "never" : qPrintable(QString::asprintf("%.2f", linger)));
    std::printf("\n%-39s %11s", "without the pre-start (s)", "");
    for (const Measured &reference : references)
        std::printf(" %9.2f", reference.totalSeconds);
    std::printf("\n");

    // When the first run fails there are no second runs, and front() and back() must not be called
    // on an empty vector.
    if (!seconds.empty()) {
        const std::vector<double> totals = sortedTotals(seconds);
        // The slowest run decides: if it is under the goal, so are the others.
        const bool met = totals.back() < kSecondRunGoalSeconds;
        std::printf("\nsecond run: min %.2f s, median %.2f s, max %.2f s; goal: every one under %.2f s: %s\n",
                    totals.front(), totals[totals.size() / 2], totals.back(), kSecondRunGoalSeconds,
                    met ? "met" : "MISSED");
    }
    if (!references.empty()) {
        const std::vector<double> plain = sortedTotals(references);
        std::printf("without the pre-start: min %.2f s, median %.2f s, max %.2f s\n", plain.front(),
                    plain[plain.size() / 2], plain.back());
    }
    if (!first.error.isEmpty())
        std::printf("first run failed: %s\n", qPrintable(first.error));
    for (size_t i = 0; i < seconds.size(); ++i) {
        if (!seconds[i].error.isEmpty())
            std::printf("second run %zu failed: %s\n", i + 1, qPrintable(seconds[i].error));
    }
    for (size_t i = 0; i < references.size(); ++i) {
        if (!references[i].error.isEmpty())
            std::printf("reference run %zu failed: %s\n", i + 1, qPrintable(references[i].error));
    }
}

// Runs Wine's wineserver for one prefix and returns its exit code. The result is -1 when it does
// not finish within timeoutMs, and also when it cannot be started, since waitForFinished returns
// false then too.
int runWineserver(const QString &prefix, const QString &argument, int timeoutMs = 60000)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), prefix);
    process.setProcessEnvironment(environment);
    process.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wineserver"), {argument});
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitCode();
}

// How long the workspace's wineserver stays after a run has returned: what
// is left of it when nothing else holds it ("wineserver -w" returns at once
// without a server). -1 when it is still there after a minute.
double secondsUntilWineserverGone(const QString &prefix)
{
    QElapsedTimer clock;
    clock.start();
    if (runWineserver(prefix, QStringLiteral("-w")) != 0)
        return -1;
    return clock.elapsed() / 1000.0;
}

// A value already set in the environment wins over the built-in one. An empty variable counts as
// unset.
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
    // Declared before everything that uses the folder, so it is destroyed last; its destructor
    // then removes the workspace and the logs.
    QTemporaryDir root(scratch + QStringLiteral("/orvane-bench-setup-XXXXXX"));
    const TestEnginePackage package(root.path());
    SetupStandIns::MakerEndpoint endpoint;

    EngineConfig::Fields fields = package.fields();
    fields.winetricksScript = SetupStandIns::writeWinetricks(root.path() + QStringLiteral("/standin/winetricks"),
                                                             SetupStandIns::DotNetBehaviour::install);
    fields.haltechDownloadURL = endpoint.endpointURL();
    const EngineConfig config(fields);
    auto logs = std::make_shared<LogStore>(config.logsDirectory());
    // The engine and its runner share one LogStore, so both write to the logs folder that measure
    // reads.
    SetupEngine engine(config, logs, WineRunner(config, logs));
    engine.downloadOptions = endpoint.downloadOptions();
    engine.installerTrust = SetupStandIns::trust();
    // The stand-ins take about 1.5 GB, not the maker's 10: on a shared
    // scratch disk the free-space rule would stop the first run for space
    // the bench never uses.
    engine.diskSpaceProbe = {};

    const Measured first = measure(engine);
    const QString prefix = config.prefixDirectory();
    // Waits for the first run's wineserver to leave, so that the first of the second runs does not
    // find it still up.
    runWineserver(prefix, QStringLiteral("-w"));

    std::vector<Measured> seconds;
    std::vector<double> serverLingers;
    std::vector<Measured> references;
    // Copied only after the download options, trust and disk probe are set, so the reference
    // differs from the engine in the pre-start alone.
    SetupEngine reference = engine;
    reference.preStartWineserver = false;
    // The two kinds alternate, so both see the same load of the machine.
    for (int i = 0; i < kSecondRuns && first.error.isEmpty(); ++i) {
        // Each second run finds the wineserver gone, as after a restart.
        seconds.push_back(measure(engine));
        // This both measures and waits: once it returns 0 or more, the server is gone and the
        // reference run below starts cold as well.
        const double linger = secondsUntilWineserverGone(prefix);
        serverLingers.push_back(linger);
        // A server that outlasted the wait is killed, or the next run would find it running and
        // look faster than after a restart.
        if (linger < 0)
            runWineserver(prefix, QStringLiteral("-k"));
        references.push_back(measure(reference));
        // The reference's linger is not recorded. The wait is only there to give the next second
        // run a cold start.
        if (secondsUntilWineserverGone(prefix) < 0)
            runWineserver(prefix, QStringLiteral("-k"));
    }
    print(first, seconds, serverLingers, references);

    // Stops whatever server is left before root's destructor deletes the prefix under it.
    runWineserver(prefix, QStringLiteral("-k"));
    // The exit status reflects failed runs only. A missed time goal is printed but still exits
    // with 0.
    bool failed = !first.error.isEmpty();
    for (const Measured &run : seconds)
        failed = failed || !run.error.isEmpty();
    for (const Measured &run : references)
        failed = failed || !run.error.isEmpty();
    return failed ? 1 : 0;
}
