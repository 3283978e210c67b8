// How long the controller takes from its construction to the first complete
// state it publishes, on a finished workspace: construction, onAppear and the
// refresh's inspection (registry, digests of every shipped DLL and font, the
// installer search, the NSP version), until the ready screen shows. The
// reference is the offline registry snapshot alone, read from the same
// workspace. Each round starts with the registry cache cleared; the file
// digests are kept from round to round as they are within one run of the
// program, and the first round, with nothing kept, is printed on its own.
//
// The workspace is laid by hand (support/OfflineWorkspace), with the build's
// real DLLs and fonts; the controller runs on the system's engines with the
// settings of a file of its own, the ECU's address on 127.0.0.1 and the
// maker's data updates off.
#include "support/OfflineWorkspace.h"

#include "App/LinuxFacilities.h"
#include "Controller/AppController.h"
#include "Foundation/FileDigest.h"
#include "Foundation/OfflineRegistrySnapshot.h"
#include "Foundation/AppSettings.h"
#include "Platform/LinuxAppSettings.h"
#include "Platform/LinuxPowerSourceProvider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <vector>

namespace {

constexpr int kDefaultRounds = 7;
constexpr int kPublishDeadlineMs = 30000;
constexpr double kGoalRatio = 2.0;

void setDefault(const char *name, const char *value)
{
    if (qEnvironmentVariableIsEmpty(name))
        qputenv(name, value);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double milliseconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// Lets the round's leftovers (the second refresh of the start, the start-up
// task, deferred deletions) end before the next round begins.
void drain()
{
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QThreadPool::globalInstance()->waitForDone();
}

// Construction to the first published ready screen, in milliseconds; a
// negative figure when it did not come within the deadline.
double controllerRound(const OfflineWorkspace &workspace, const std::shared_ptr<AppSettings> &settings)
{
    WineRegistryCache::shared().clear();
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);

    QElapsedTimer timer;
    timer.start();
    ControllerEngines engines;
    engines.arguments = QStringList{QStringLiteral("Orvane")};
    addLinuxFacilities(engines, workspace.package.config());
    auto controller = std::make_unique<AppController>(workspace.package.config(), settings,
                                                      std::make_shared<LinuxPowerSourceProvider>(),
                                                      std::move(engines));
    // Timed when the ready screen is published, not when the event loop
    // next returns: the start-up task goes on at once in the same turn.
    std::optional<double> published;
    QObject::connect(controller.get(), &AppController::screenChanged, &loop, [&] {
        if (controller->screen() == Screen::ready && !published) {
            published = milliseconds(timer);
            loop.quit();
        }
    });
    controller->onAppear();
    if (!published) {
        deadline.start(kPublishDeadlineMs);
        loop.exec();
    }

    controller->shutdownForTermination();
    drain();
    controller.reset();
    drain();
    return published.value_or(-1);
}

double snapshotRound(const QString &prefix)
{
    WineRegistryCache::shared().clear();
    QElapsedTimer timer;
    timer.start();
    const OfflineRegistrySnapshot snapshot = OfflineRegistrySnapshot::read(prefix);
    const double elapsed = milliseconds(timer);
    if (snapshot.dotNet48Release != 528040)
        std::fprintf(stderr, "the workspace's hives lack the .NET release\n");
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    setDefault("ORVANE_SOURCE_DIR", ORVANE_BENCH_SOURCE_DIR);
    setDefault("ORVANE_BINARY_DIR", ORVANE_BENCH_BINARY_DIR);
    setDefault("ORVANE_TEST_ENGINE_DIR", ORVANE_BENCH_ENGINE_DIR);
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : kDefaultRounds;

    OfflineWorkspace workspace;
    workspace.makeComplete();
    const SetupSnapshot snapshot = workspace.engine().inspectOfflineState();
    if (!snapshot.nspInstalled || !snapshot.shimInstalled || snapshot.needsPrefixRepair()) {
        std::fprintf(stderr, "the laid workspace is not a finished one\n");
        return 1;
    }
    const auto settings = std::make_shared<LinuxAppSettings>(workspace.package.root() + QStringLiteral("/settings.ini"));
    settings->setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false);
    const QString prefix = workspace.package.config().prefixDirectory();

    // The first start of the program: no digest is kept yet.
    FileDigestCache::shared().clear();
    const double first = controllerRound(workspace, settings);

    std::vector<double> controllerTimes;
    std::vector<double> snapshotTimes;
    for (int round = 0; round < rounds; ++round) {
        const double controllerTime = controllerRound(workspace, settings);
        if (controllerTime < 0) {
            std::fprintf(stderr, "the controller published no ready screen within %d ms\n", kPublishDeadlineMs);
            return 1;
        }
        controllerTimes.push_back(controllerTime);
        snapshotTimes.push_back(snapshotRound(prefix));
    }

    const double controllerMedian = median(controllerTimes);
    const double snapshotMedian = median(snapshotTimes);
    const double ratio = controllerMedian / snapshotMedian;
    std::printf("Controller's first complete state on a finished workspace, median of %d rounds\n", rounds);
    std::printf("  construction to the ready screen:  %8.2f ms\n", controllerMedian);
    std::printf("  offline registry snapshot alone:   %8.2f ms\n", snapshotMedian);
    std::printf("  ratio:                             %8.2f  (goal <= %.1f: %s)\n", ratio, kGoalRatio,
                ratio <= kGoalRatio ? "met" : "missed");
    std::printf("  first round, no digests kept yet:  %8.2f ms  (ratio %.2f)\n", first, first / snapshotMedian);
    return 0;
}
