// Measures, and prints: from the start of the process to the main window's
// first frame (QT_QPA_PLATFORM=offscreen), Orvane against a minimal Qt Quick
// program with one window in the same fonts, rounds alternating, medians
// (goals: ratio at most 1.5, Orvane's first frame under 1 s).
//
// Orvane runs from the build in a home and XDG folders of its own, its
// settings pointing every endpoint at 127.0.0.1 and the background update
// work off. Each program writes the monotonic clock's time of its first frame
// to the file named by ORVANE_FIRST_FRAME_FILE and quits; the time counts
// from just before the bench starts the process.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultRounds = 7;
constexpr int kRunTimeoutMs = 30000;
constexpr double kGoalRatio = 1.5;
constexpr double kGoalOrvaneMs = 1000;

// Loopback for every address Orvane could reach; no update work at start.
constexpr char kSettings[] = "[General]\n"
                             "Orvane.haltechDownloadHost=127.0.0.1\n"
                             "Orvane.downloadAllowedDomains=127.0.0.1\n"
                             "Orvane.ecuWiFiAddress=127.0.0.1\n"
                             "Orvane.keepHaltechUpdatesReady=false\n"
                             "Orvane.selfUpdate.automaticChecks=false\n"
                             "Orvane.selfUpdate.automaticDownloads=false\n";

struct Program {
    const char *name;
    QString path;
    std::vector<double> ms;
};

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The folders and environment both programs run in.
QProcessEnvironment privateEnvironment(const QString &root)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const struct {
        const char *variable;
        const char *folder;
    } folders[] = {{"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                   {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"},   {"XDG_RUNTIME_DIR", "runtime"},
                   {"TMPDIR", "tmp"}};
    for (const auto &f : folders) {
        const QString path = root + QLatin1Char('/') + QLatin1String(f.folder);
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QLatin1String(f.variable), path);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ORVANE_FIRST_FRAME_FILE"), root + QStringLiteral("/first-frame"));
    return environment;
}

// Milliseconds from the process's start to its first frame; none when it
// reported no frame.
std::optional<double> firstFrameMs(const QString &program, const QProcessEnvironment &environment)
{
    const QString report = environment.value(QStringLiteral("ORVANE_FIRST_FRAME_FILE"));
    QFile::remove(report);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    const Clock::time_point start = Clock::now();
    process.start(program, {});
    if (!process.waitForFinished(kRunTimeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        std::fprintf(stderr, "%s did not quit after its first frame:\n%s", qPrintable(program),
                     process.readAllStandardError().constData());
        return std::nullopt;
    }
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s reported no first frame (exit status %d):\n%s", qPrintable(program),
                     process.exitCode(), process.readAllStandardError().constData());
        return std::nullopt;
    }
    const Clock::time_point frame{Clock::duration(file.readAll().trimmed().toLongLong())};
    return std::chrono::duration<double, std::milli>(frame - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = kDefaultRounds;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--rounds"))
            rounds = std::max(1, arguments[i + 1].toInt());
    }

    QTemporaryDir root;
    const QProcessEnvironment environment = privateEnvironment(root.path());
    QDir().mkpath(root.path() + QStringLiteral("/config/Orvane"));
    QFile settings(root.path() + QStringLiteral("/config/Orvane/Orvane.conf"));
    if (!settings.open(QIODevice::WriteOnly) || settings.write(kSettings) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(settings.fileName()));
        return 1;
    }
    settings.close();

    Program orvane{"Orvane", QStringLiteral(ORVANE_BENCH_PROGRAM), {}};
    Program reference{"minimal Qt Quick window", QStringLiteral(ORVANE_BENCH_REFERENCE), {}};
    // One unmeasured start each: the page cache, the font cache in the
    // private cache folder and Orvane's own folders are then as on any later
    // start.
    for (Program *program : {&orvane, &reference}) {
        if (!firstFrameMs(program->path, environment))
            return 1;
    }
    for (int round = 0; round < rounds; ++round) {
        for (Program *program : {&orvane, &reference}) {
            const std::optional<double> ms = firstFrameMs(program->path, environment);
            if (!ms)
                return 1;
            program->ms.push_back(*ms);
        }
    }

    std::printf("start to the main window's first frame (QT_QPA_PLATFORM=offscreen), median of %d rounds:\n", rounds);
    for (const Program *program : {&orvane, &reference}) {
        std::printf("  %-24s %7.1f ms (min %.1f, max %.1f)\n", program->name, median(program->ms),
                    *std::min_element(program->ms.begin(), program->ms.end()),
                    *std::max_element(program->ms.begin(), program->ms.end()));
    }
    const double ratio = median(orvane.ms) / median(reference.ms);
    std::printf("  ratio %.2f (goal <= %.1f): %s\n", ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "missed");
    std::printf("  Orvane's first frame %.0f ms (goal < %.0f ms): %s\n", median(orvane.ms), kGoalOrvaneMs,
                median(orvane.ms) < kGoalOrvaneMs ? "met" : "missed");
    return 0;
}
