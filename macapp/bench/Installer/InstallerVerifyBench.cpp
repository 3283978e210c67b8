// How long the installer's Authenticode check and package extraction take
// on a 300 MB signed stand-in, against one sha256sum pass over the same file
// in the same run. Files are read warm (the stand-in was just written), for
// sha256sum as for the verifier.

#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerExtractor.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>

namespace {

// Sizes and offsets go into the footer as 32-bit fields, so the base program and all packages
// together must stay below 4 GiB.
constexpr qint64 kPayloadBytes = 100 * 1000 * 1000;  // three packages, 300 MB in all
const char *const kPackageNames[] = {"NSPSetup_9.0.0.1.msi", "NexusUpdaterSetup_9.0.0.msi", "DLVSetup_9.0.0.msi"};

// Inputs and results shared by the benchmarks. Each best figure is the lowest time in seconds; max
// means not measured yet, so the first std::min always replaces it.
struct Bench {
    std::unique_ptr<QTemporaryDir> scratch;
    QString installer;
    QString extracted;
    AuthenticodeTrustSettings trust;
    double bestSha256sum = std::numeric_limits<double>::max();
    double bestVerify = std::numeric_limits<double>::max();
    double bestExtract = std::numeric_limits<double>::max();
    double bestBoth = std::numeric_limits<double>::max();
};

// Benchmark functions receive only a State, so they reach their inputs through this pointer. It
// refers to a local of main, set before the benchmarks run.
Bench *bench = nullptr;

// True only for a normal exit with code 0. A program that cannot start, or that runs longer than
// 600000 ms (ten minutes), counts as a failure. Standard output is dropped, while errors still
// reach the terminal.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Lowest byte first, whatever the host's byte order: 100000000 is 0x05F5E100 and is appended as 00
// E1 F5 05.
void appendLE32(QByteArray &bytes, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        bytes.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The stand-in program, three incompressible packages as overlay, footer
// records, then signed with the fixture's code-signing leaf.
bool makeInstaller(Bench &b)
{
    const QString fixtures = QStringLiteral(INSTALLER_FIXTURE_DIR);
    if (!run(QStringLiteral("bash"), {QStringLiteral(INSTALLER_FIXTURE_SCRIPT), fixtures}))
        return false;
    QFile base(fixtures + QStringLiteral("/standin-pe32.exe"));
    QFile out(b.scratch->filePath(QStringLiteral("unsigned.exe")));
    if (!base.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    out.write(base.readAll());

    QByteArray records;
    // The generator is a xorshift, which would stay at zero forever from a zero seed. The fixed
    // seed gives the same bytes on every run, and the state carries on across packages so that
    // their contents differ.
    quint64 state = 0x9E3779B97F4A7C15ull;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (const char *name : kPackageNames) {
        // Counted from the start of the file: the first package begins at the base program's size,
        // the second 100000000 bytes later.
        const qint64 offset = out.pos();
        qint64 left = kPayloadBytes;
        bool first = true;
        while (left > 0) {
            auto *words = reinterpret_cast<quint64 *>(chunk.data());
            for (qsizetype i = 0; i < chunk.size() / 8; ++i) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                words[i] = state;
            }
            // Only the first chunk of a package gets this fixed eight-byte start; the chunk is
            // refilled on each pass, so later ones stay pseudo-random throughout.
            if (first)
                std::memcpy(chunk.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
            first = false;
            // The last chunk is cut short: 100000000 bytes are 95 full chunks of 1048576 and one
            // of 385280.
            const qint64 n = std::min<qint64>(left, chunk.size());
            out.write(chunk.constData(), n);
            left -= n;
        }
        const QString recordName = QString::fromLatin1(name);
        // One record is size, offset, name length and name. The length counts characters, not
        // bytes: the first name has 20, takes 40 bytes, and makes a record of 52.
        appendLE32(records, static_cast<quint32>(kPayloadBytes));
        appendLE32(records, static_cast<quint32>(offset));
        appendLE32(records, static_cast<quint32>(recordName.size()));
        for (QChar ch : recordName) {
            records.append(static_cast<char>(ch.unicode()));
            // A zero high byte makes each character a little-endian UTF-16 unit, which is enough
            // because the names are plain ASCII.
            records.append('\0');
        }
    }
    out.write(records);
    // Closing flushes the buffered data; osslsigncode is a separate process and must find the file
    // complete.
    out.close();

    b.installer = b.scratch->filePath(QStringLiteral("NexusInstallPackageWeb.exe"));
    b.extracted = b.scratch->filePath(QStringLiteral("extracted"));
    // The signing certificate comes from the fixtures, so the verifier is given the fixtures' own
    // root as its authority.
    b.trust.trustedAuthorityFiles = {fixtures + QStringLiteral("/pki/root.pem")};
    const bool signedOK = run(QStringLiteral("osslsigncode"),
                              {QStringLiteral("sign"), QStringLiteral("-certs"), fixtures + QStringLiteral("/pki/leaf-rsa-chain.pem"),
                               QStringLiteral("-key"), fixtures + QStringLiteral("/pki/leaf-rsa.key"), QStringLiteral("-h"),
                               QStringLiteral("sha256"), QStringLiteral("-in"), out.fileName(), QStringLiteral("-out"),
                               b.installer});
    // Removed whether or not signing worked, since only the signed copy is used from here on.
    QFile::remove(out.fileName());
    return signedOK;
}

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The measured time includes starting the sha256sum process as well as its pass over the file.
void BM_Sha256sum(benchmark::State &state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!run(QStringLiteral("sha256sum"), {bench->installer}))
            state.SkipWithError("sha256sum failed");
        bench->bestSha256sum = std::min(bench->bestSha256sum, seconds(start));
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(bench->installer).size());
}

void BM_Verify(benchmark::State &state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // DoNotOptimize keeps the compiler from discarding a result that nothing else reads.
        benchmark::DoNotOptimize(AuthenticodeVerifier::verifyHaltechInstaller(bench->installer, bench->trust));
        bench->bestVerify = std::min(bench->bestVerify, seconds(start));
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(bench->installer).size());
}

void BM_Extract(benchmark::State &state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(InstallerExtractor::extractRequiredMSIs(bench->installer, bench->extracted));
        bench->bestExtract = std::min(bench->bestExtract, seconds(start));
    }
    // Throughput here counts the package bytes, 300000000 per iteration, where the other
    // benchmarks count the whole installer.
    state.SetBytesProcessed(state.iterations() * 3 * kPayloadBytes);
}

// Times both steps as one span, verification first, rather than adding two separate best times;
// the final ratio is taken from this figure.
void BM_VerifyAndExtract(benchmark::State &state)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        AuthenticodeVerifier::verifyHaltechInstaller(bench->installer, bench->trust);
        benchmark::DoNotOptimize(InstallerExtractor::extractRequiredMSIs(bench->installer, bench->extracted));
        bench->bestBoth = std::min(bench->bestBoth, seconds(start));
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(bench->installer).size());
}

// Real time is needed because sha256sum works in a child process, whose CPU time is not this
// thread's. The three iterations match the "best of 3" printed by main, so change them together.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VerifyAndExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const QByteArray scratchRoot = qgetenv("ORVANE_BENCH_DIR");
    Bench b;
    // The folder briefly holds both the unsigned and the signed installer, over 600 MB, so
    // ORVANE_BENCH_DIR can point to a roomier disk. That directory must already exist;
    // QTemporaryDir creates only the last component.
    b.scratch = scratchRoot.isEmpty()
        ? std::make_unique<QTemporaryDir>()
        : std::make_unique<QTemporaryDir>(QString::fromLocal8Bit(scratchRoot) + QStringLiteral("/installer-bench-XXXXXX"));
    if (!b.scratch->isValid() || !makeInstaller(b)) {
        std::fprintf(stderr, "could not build the signed stand-in installer\n");
        return 1;
    }
    bench = &b;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // A benchmark filter can leave either of these unmeasured; its figure is then still max and a
    // ratio would mean nothing.
    if (b.bestBoth < std::numeric_limits<double>::max() && b.bestSha256sum < std::numeric_limits<double>::max()) {
        std::printf("installer: %.1f MB; best of 3: sha256sum %.3f s, verify %.3f s, extract %.3f s, "
                    "verify+extract %.3f s\n",
                    QFileInfo(b.installer).size() / 1e6, b.bestSha256sum, b.bestVerify, b.bestExtract, b.bestBoth);
        // For example, 0.9 s against 0.6 s gives 1.50, which just meets the goal. A miss is only
        // printed and does not change the exit code.
        std::printf("ratio (verify+extract) / sha256sum = %.2f (goal: at most 1.5)\n", b.bestBoth / b.bestSha256sum);
    }
    return 0;
}
