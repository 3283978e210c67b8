// bench_wifi part 1 (bench_wifi_shim): GetAdaptersAddresses through the Wi-Fi shim against
// Wine's own function called directly, both in one Wine process, with the
// host's state file present and unchanged, so each shim call pays its
// configuration check and its walk. The goal is a ratio of at most 1.5.
#include "WiFiShimFolder.h"

#include "WiFi/WiFiStateFileWriter.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>

namespace {

constexpr double kGoalRatio = 1.5;
constexpr int kBenchTimeoutMs = 300000;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString rounds = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("21");
    QString prefix = qEnvironmentVariable("ORVANE_BENCH_WINE_PREFIX");
    if (prefix.isEmpty())
        prefix = QStringLiteral(ORVANE_BENCH_TEMPLATE_PREFIX);
    if (!QFileInfo(prefix + QStringLiteral("/system.reg")).isFile()) {
        std::fprintf(stderr, "bench_wifi_shim: no Wine workspace at %s (run `ctest -R wine_workspace` first or set "
                             "ORVANE_BENCH_WINE_PREFIX)\n", qPrintable(prefix));
        return 2;
    }
    // The shim folder runs its programs in "the template".
    qputenv("ORVANE_TEST_WINE_TEMPLATE", prefix.toLocal8Bit());

    WiFiShimFolder folder(WiFiShimFolder::Library::wine);
    folder.addProgram(QStringLiteral("wifi-shim-bench.exe"));
    QFile state(folder.path(QStringLiteral("wifi-state.ini")));
    if (!state.open(QIODevice::WriteOnly)
        || state.write(WiFiStateFileWriter::render({QStringLiteral("en0")}, QStringLiteral("192.168.5.2"),
                                                   WiFiStateFileWriter::Mode::automatic, false, false)
                           .toUtf8())
               < 0)
        return 2;
    state.close();

    const WiFiShimFolder::Run run = folder.run(QStringLiteral("wifi-shim-bench.exe"), {rounds}, {}, kBenchTimeoutMs);
    std::printf("bench_wifi part 1: GetAdaptersAddresses through the shim against Wine's own, one Wine process\n");
    std::fputs(run.output.constData(), stdout);
    if (run.exitCode != 0) {
        std::fprintf(stderr, "bench_wifi_shim: the Windows side failed (%d): %s\n", run.exitCode, run.errors.constData());
        return 2;
    }
    static const QRegularExpression ratio(QStringLiteral(R"(^case=(\S+) .* ratio=([0-9.]+)$)"),
                                          QRegularExpression::MultilineOption);
    bool met = true;
    int cases = 0;
    for (auto it = ratio.globalMatch(QString::fromUtf8(run.output)); it.hasNext(); cases++) {
        const auto match = it.next();
        const double value = match.captured(2).toDouble();
        std::printf("%s: shim/direct %.3f, goal <= %.1f: %s\n", qPrintable(match.captured(1)), value, kGoalRatio,
                    value <= kGoalRatio ? "met" : "MISSED");
        met = met && value <= kGoalRatio;
    }
    return cases > 0 && met ? 0 : 1;
}
