// How much the offline registry snapshot saves: parsing the hives of a real
// configured Wine 8 prefix (cold, and served from the cache) against asking
// the same question, the .NET "Release" DWORD, through `wine reg query`.
//
// The Wine side runs in a throwaway copy of a workspace: the one named by
// ORVANE_BENCH_WINE_PREFIX, else the build tree's test template, else a new
// one made with wineboot (about a minute). The fixture hives are copied into
// that copy so both sides read the same registry.
#include "Foundation/OfflineRegistrySnapshot.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

// Upper limit of two minutes for one command started by run(). It has to leave room for wineboot,
// the slowest of them; unpackHives() waits for xz under a shorter limit of its own.
constexpr int kWineTimeoutMs = 120000;
const QString kDotNetKey = QStringLiteral(R"(HKLM\Software\Microsoft\NET Framework Setup\NDP\v4\Full)");

// Filled in two stages: main() sets the hive members before any benchmark runs, and
// prepareWineWorkspace() later sets either winePrefix or wineError. The folders live under temp,
// so they go when the fixture is destroyed.
struct Fixture {
    QTemporaryDir temp;
    QString hivePrefix; // only system.reg and user.reg
    QByteArray systemReg;
    QByteArray userReg;
    QString winePrefix; // a full workspace copy; empty when Wine is not usable
    QString wineError;
};

// Borrowed from the unique_ptr in main(), because benchmark functions take no argument but the
// state. It must be set before the benchmarks run.
Fixture *g_fixture = nullptr;

// True only for a normal exit with code 0; a program that cannot start, a time-out, a crash and a
// non-zero code all give false. After a time-out *output is left untouched, while a program that
// finished with an error still fills it.
bool run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
         QByteArray *output = nullptr)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(kWineTimeoutMs)) {
        process.kill();
        // Reaps the killed child, so that the QProcess is not destroyed while its program is still
        // running.
        process.waitForFinished();
        return false;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QProcessEnvironment wineEnvironment(const QString &prefix)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEPREFIX"), prefix);
    // run() merges stderr into the output, so Wine's debug messages would otherwise end up in the
    // text that regQueryRelease() searches.
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // An empty load order disables both DLLs, which keeps wineboot from offering to install Mono
    // and Gecko.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    env.remove(QStringLiteral("DISPLAY"));
    return env;
}

// Asks the prefix's server to end, then waits until it has. Both results are ignored, so calling
// this with no server running does no harm.
void stopWineserver(const QString &prefix)
{
    run(QStringLiteral("wineserver"), {QStringLiteral("-k")}, wineEnvironment(prefix));
    run(QStringLiteral("wineserver"), {QStringLiteral("-w")}, wineEnvironment(prefix));
}

bool unpackHives(const QString &folder)
{
    const QString data = QStringLiteral(REGISTRY_SNAPSHOT_DATA "/configured");
    QFile::remove(folder + QStringLiteral("/system.reg"));
    // QFile::copy() refuses to overwrite, so a user.reg that came with a copied workspace has to
    // go first.
    QFile::remove(folder + QStringLiteral("/user.reg"));
    QProcess xz;
    xz.setStandardOutputFile(folder + QStringLiteral("/system.reg"));
    xz.start(QStringLiteral("xz"), {QStringLiteral("-dc"), data + QStringLiteral("/system.reg.xz")});
    return xz.waitForFinished(30000) && xz.exitCode() == 0
        && QFile::copy(data + QStringLiteral("/user.reg"), folder + QStringLiteral("/user.reg"));
}

// Returns the workspace to copy from, or an empty string with *error set. A path from the
// environment is returned unchecked; a wrong one shows up when prepareWineWorkspace() fails to
// copy it.
QString sourceWorkspace(const QString &scratch, QString *error)
{
    const QString configured = qEnvironmentVariable("ORVANE_BENCH_WINE_PREFIX");
    if (!configured.isEmpty())
        return configured;
    const QString templatePrefix = QStringLiteral(ORVANE_BENCH_TEMPLATE_PREFIX);
    if (QFileInfo::exists(templatePrefix + QStringLiteral("/system.reg")))
        return templatePrefix;
    const QString made = scratch + QStringLiteral("/made");
    std::fprintf(stderr, "Creating a Wine workspace for the comparison (about a minute)...\n");
    QProcessEnvironment env = wineEnvironment(made);
    env.insert(QStringLiteral("WINEARCH"), QStringLiteral("win64"));
    if (!run(QStringLiteral("wineboot"), {QStringLiteral("--init")}, env)) {
        *error = QStringLiteral("wineboot --init failed");
        return {};
    }
    // Wineserver writes the registry to disk as it shuts down, so the new workspace is complete
    // for copying only after it has ended.
    stopWineserver(made);
    return made;
}

// Made on first use, so that a run filtered to the offline side needs no Wine.
void prepareWineWorkspace(Fixture &f)
{
    static bool prepared = false;
    if (prepared)
        return;
    // Set before the work, so a failure is not retried: the second Wine benchmark finds winePrefix
    // still empty and skips with the same wineError.
    prepared = true;
    const QString source = sourceWorkspace(f.temp.path(), &f.wineError);
    if (source.isEmpty())
        return;
    // This folder must not exist yet, or cp would put the source inside it instead of making it
    // the copy.
    const QString copy = f.temp.path() + QStringLiteral("/workspace");
    if (!run(QStringLiteral("cp"), {QStringLiteral("-a"), source, copy}, QProcessEnvironment::systemEnvironment())
        || !unpackHives(copy)) {
        f.wineError = QStringLiteral("could not copy the workspace ") + source;
        return;
    }
    // Assigned last, so a non-empty winePrefix means that both the copy and the hives are in
    // place.
    f.winePrefix = copy;
}

// One `wine reg query` of the .NET release; false unless it answered 528040.
bool regQueryRelease(const QString &prefix)
{
    QByteArray output;
    if (!run(QStringLiteral("wine"), {QStringLiteral("reg"), QStringLiteral("query"), kDotNetKey, QStringLiteral("/v"),
                                      QStringLiteral("Release")},
             wineEnvironment(prefix), &output))
        return false;
    // reg prints a DWORD in hexadecimal: 0x80ea8 is 524288 + 3752 = 528040, the value the offline
    // side is checked against.
    return output.contains("0x80ea8");
}

void BM_OfflineParseInMemory(benchmark::State &state)
{
    const Fixture &f = *g_fixture;
    for (auto _ : state) {
        OfflineRegistrySnapshot s = OfflineRegistrySnapshot::fromHiveTexts(f.systemReg, f.userReg);
        benchmark::DoNotOptimize(s);
    }
    // Total bytes over all iterations; the library turns them into the bytes_per_second counter
    // that RecordingReporter picks up.
    state.SetBytesProcessed(state.iterations() * (f.systemReg.size() + f.userReg.size()));
}

// Cold refers to the snapshot's own cache only. main() has already read these files, so the system
// may well serve them from memory.
void BM_OfflineColdRead(benchmark::State &state)
{
    const Fixture &f = *g_fixture;
    for (auto _ : state) {
        OfflineRegistrySnapshot s = OfflineRegistrySnapshot::readUncached(f.hivePrefix);
        if (s.dotNet48Release != 528040)
            state.SkipWithError("wrong .NET release from the fixture hives");
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * (f.systemReg.size() + f.userReg.size()));
}

void BM_OfflineCachedRead(benchmark::State &state)
{
    const Fixture &f = *g_fixture;
    // Fills the cache before timing starts, so that the first iteration is not a miss.
    OfflineRegistrySnapshot::read(f.hivePrefix);
    for (auto _ : state) {
        OfflineRegistrySnapshot s = OfflineRegistrySnapshot::read(f.hivePrefix);
        benchmark::DoNotOptimize(s);
    }
}

// Each iteration starts a new wineserver, as a query does when nothing of the
// workspace is running.
void BM_WineRegQueryCold(benchmark::State &state)
{
    Fixture &f = *g_fixture;
    prepareWineWorkspace(f);
    if (f.winePrefix.isEmpty()) {
        state.SkipWithError(qPrintable(f.wineError));
        return;
    }
    for (auto _ : state) {
        // Stopping the old server is kept out of the figure; starting the new one happens inside
        // the query and is counted.
        state.PauseTiming();
        stopWineserver(f.winePrefix);
        state.ResumeTiming();
        if (!regQueryRelease(f.winePrefix))
            state.SkipWithError("wine reg query did not answer 528040");
    }
}

// With a wineserver already running for the workspace.
void BM_WineRegQueryWarm(benchmark::State &state)
{
    Fixture &f = *g_fixture;
    prepareWineWorkspace(f);
    if (f.winePrefix.isEmpty()) {
        state.SkipWithError(qPrintable(f.wineError));
        return;
    }
    // Starts the wineserver outside the timed loop. Its answer is not needed, since the loop
    // checks each of its own.
    regQueryRelease(f.winePrefix);
    for (auto _ : state) {
        if (!regQueryRelease(f.winePrefix))
            state.SkipWithError("wine reg query did not answer 528040");
    }
    stopWineserver(f.winePrefix);
}

BENCHMARK(BM_OfflineParseInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfflineColdRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfflineCachedRead)->Unit(benchmark::kMicrosecond);
// Fixed counts keep the library from repeating slow queries to find its own. Real time is needed
// because the work happens in child processes, whose CPU time is not charged to this one.
BENCHMARK(BM_WineRegQueryCold)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WineRegQueryWarm)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's mean real time (in seconds) and throughput for the
// closing comparison.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double seconds = 0;
        double bytesPerSecond = 0;
    };
    std::map<std::string, Figures> figures;

    // Colour codes are used only on a terminal, so redirected output stays plain text.
    RecordingReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    {
    }

    void ReportRuns(const std::vector<Run> &reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const Run &run : reports) {
            // Skipped runs get no entry, which printComparison() takes as "not measured"; the
            // second test also prevents a division by zero.
            if (run.error_occurred || run.iterations == 0)
                continue;
            Figures fig;
            // The accumulated time is in seconds whatever unit the benchmark displays: 3
            // iterations taking 1.5 s in total give 0.5.
            fig.seconds = run.real_accumulated_time / double(run.iterations);
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end())
                fig.bytesPerSecond = bytes->second;
            // Keyed by the bare function name, since the full run name also carries suffixes such
            // as the iteration count, which get() in printComparison() would not match. A later
            // run of the same function replaces the earlier one.
            figures[run.run_name.function_name] = fig;
        }
    }
};

void printComparison(const RecordingReporter &reporter)
{
    // Null when a benchmark was filtered out or skipped; each line below is printed only if all
    // its figures exist.
    const auto get = [&](const char *name) -> const RecordingReporter::Figures * {
        const auto it = reporter.figures.find(name);
        return it == reporter.figures.end() ? nullptr : &it->second;
    };
    const auto *parse = get("BM_OfflineParseInMemory");
    const auto *cold = get("BM_OfflineColdRead");
    const auto *cached = get("BM_OfflineCachedRead");
    const auto *queryCold = get("BM_WineRegQueryCold");
    const auto *queryWarm = get("BM_WineRegQueryWarm");

    std::printf("\nOffline registry snapshot of a configured Wine 8 prefix (%.2f MB of hives)\n",
                double(g_fixture->systemReg.size() + g_fixture->userReg.size()) / 1e6);
    if (parse)
        std::printf("  parse in memory:        %9.3f ms  %8.0f MB/s\n", parse->seconds * 1e3, parse->bytesPerSecond / 1e6);
    if (cold)
        std::printf("  cold read (read+parse): %9.3f ms  %8.0f MB/s\n", cold->seconds * 1e3, cold->bytesPerSecond / 1e6);
    if (cached)
        std::printf("  cached read:            %9.3f us\n", cached->seconds * 1e6);
    if (queryCold)
        std::printf("  wine reg query (cold):  %9.1f ms\n", queryCold->seconds * 1e3);
    if (queryWarm)
        std::printf("  wine reg query (warm):  %9.1f ms\n", queryWarm->seconds * 1e3);
    // Both figures are in seconds, so the units cancel: 0.8 s against 0.02 s prints 40x.
    if (cold && queryCold)
        std::printf("  reg query cold / offline cold read:   %10.0fx\n", queryCold->seconds / cold->seconds);
    if (cold && queryWarm)
        std::printf("  reg query warm / offline cold read:   %10.0fx\n", queryWarm->seconds / cold->seconds);
    if (cached && queryWarm)
        std::printf("  reg query warm / offline cached read: %10.0fx\n", queryWarm->seconds / cached->seconds);
    if (!queryCold || !queryWarm)
        std::printf("  (wine side skipped: %s)\n", qPrintable(g_fixture->wineError));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Takes the library's own flags, such as the filter, out of argc and argv.
    benchmark::Initialize(&argc, argv);

    auto fixture = std::make_unique<Fixture>();
    fixture->hivePrefix = fixture->temp.path() + QStringLiteral("/hives");
    if (!QDir().mkpath(fixture->hivePrefix) || !unpackHives(fixture->hivePrefix)) {
        std::fprintf(stderr, "cannot unpack the fixture hives\n");
        return 1;
    }
    const auto readAll = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    fixture->systemReg = readAll(fixture->hivePrefix + QStringLiteral("/system.reg"));
    fixture->userReg = readAll(fixture->hivePrefix + QStringLiteral("/user.reg"));
    g_fixture = fixture.get();

    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printComparison(reporter);
    benchmark::Shutdown();
    // A server may still be running, for instance when only the cold benchmark ran, as it stops
    // servers before its queries and not after the last. It has to end before the fixture's
    // temporary folder is removed.
    if (!fixture->winePrefix.isEmpty())
        stopWineserver(fixture->winePrefix);
    return 0;
}
