// Part 2 of the Wi-Fi link's timings: how long after an address change the
// Wi-Fi shim's state file is rewritten. Each of 100 changes adds or removes
// an address on the loopback interface of a private network namespace
// through rtnetlink; the time runs from the request to the moment the state
// file has been replaced (a new inode). The monitor uses the system's
// interface inspector; its probe is stood in, so nothing is ever sent.

#include "Foundation/Clock.h"
#include "Foundation/EngineConfig.h"
#include "Foundation/LogStore.h"
#include "Platform/LinuxWiFiInterfaceInspector.h"
#include "support/PrivateNetworkNamespace.h"
#include "WiFi/WiFiNetworkMonitor.h"

#include <QCoreApplication>
#include <QProcess>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kChanges = 100;
constexpr int kChangeDeadlineMs = 2000;
constexpr double kGoalMedianMs = 50.0;
const QString kBenchAddress = QStringLiteral("10.77.0.1");

ino_t inodeOf(const QString &path)
{
    struct stat status {};
    return ::stat(path.toLocal8Bit().constData(), &status) == 0 ? status.st_ino : 0;
}

// Turns the event loop until the file at `path` is another file than
// `before`; false after the deadline.
bool waitForRewrite(const QString &path, ino_t before)
{
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&expired] { expired = true; });
    deadline.start(kChangeDeadlineMs);
    while (inodeOf(path) == before) {
        if (expired)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

int measureNetlinkToStateFile()
{
    QTemporaryDir root;
    if (!root.isValid() || !QDir().mkpath(root.filePath(QStringLiteral("appsupport/prefix")))) {
        std::fprintf(stderr, "bench_wifi: no scratch folder\n");
        return 1;
    }
    const EngineConfig config(EngineConfig::fieldsUnder(root.path()));
    WiFiNetworkMonitor::Options options;
    options.inspector = std::make_shared<LinuxWiFiInterfaceInspector>();
    options.prober = [](const WiFiNetworkMonitor::ProbeRequest &) { return WiFiProbeOutcome(); };
    // The poll waits on a clock that never moves, so only path changes refresh.
    options.clock = std::make_shared<ManualClock>();
    WiFiNetworkMonitor monitor(config, std::make_shared<LogStore>(root.filePath(QStringLiteral("logs"))), options);
    const QString stateFile = monitor.stateFilePath();
    monitor.start();
    if (!waitForRewrite(stateFile, 0)) {
        std::fprintf(stderr, "bench_wifi: the first refresh wrote no state file\n");
        return 1;
    }

    std::vector<double> latenciesMs;
    for (int change = 0; change < kChanges; ++change) {
        const ino_t before = inodeOf(stateFile);
        QElapsedTimer timer;
        timer.start();
        const bool requested = change % 2 == 0 ? privatenetns::addLoopbackAddress(kBenchAddress, 24)
                                               : privatenetns::removeLoopbackAddress(kBenchAddress, 24);
        if (!requested) {
            std::fprintf(stderr, "bench_wifi: rtnetlink refused change %d\n", change + 1);
            return 1;
        }
        if (!waitForRewrite(stateFile, before)) {
            std::fprintf(stderr, "bench_wifi: change %d was not followed by a rewrite within %d ms\n", change + 1,
                         kChangeDeadlineMs);
            return 1;
        }
        latenciesMs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    monitor.stop();

    std::vector<double> sorted = latenciesMs;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[kChanges / 2 - 1] + sorted[kChanges / 2]) / 2;
    const double worst = sorted.back();
    std::printf("bench_wifi part 2: rtnetlink address change -> wifi-state.ini rewritten, %d changes\n", kChanges);
    std::printf("  median %.2f ms, worst %.2f ms (goal: median <= %.0f ms: %s)\n", median, worst, kGoalMedianMs,
                median <= kGoalMedianMs ? "met" : "missed");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (privatenetns::inside())
        return measureNetlinkToStateFile();
    // Part 1, the shim inside NSP's process, is a Wine program of its own.
    const QString shimBench = QStringLiteral(ORVANE_BENCH_WIFI_SHIM);
    if (!shimBench.isEmpty()) {
        QProcess shim;
        shim.setProcessChannelMode(QProcess::ForwardedChannels);
        shim.start(shimBench, {});
        if (!shim.waitForFinished(600000) || shim.exitCode() != 0)
            std::fprintf(stderr, "bench_wifi: part 1 (%s) failed\n", qPrintable(shimBench));
    }
    if (const std::optional<QString> reason = privatenetns::unavailableReason()) {
        std::fprintf(stderr, "bench_wifi: cannot measure here: %s\n", qPrintable(*reason));
        return 1;
    }
    const privatenetns::Run run = privatenetns::runSelfInside({}, 120000);
    std::fputs(qPrintable(run.output), stdout);
    return run.exitCode;
}
