// Measures, and prints:
//  - one pre-warm poll (FirmwareLibrarySnapshot::scan + hasProgressCompared)
//    on a generated library of 20,000 files, against `find` listing the same
//    two folders with sizes and times (goal: at most 1.5 times find's time);
//  - event lines per second through LineAccumulator and the sync run's line
//    handling (log line, parse, event table) (goal: at least 100,000).
#include "Foundation/LogStore.h"
#include "Updates/FirmwareLibrarySnapshot.h"
#include "Updates/LineAccumulator.h"
#include "Updates/UpdaterCLIEvent.h"
#include "Updates/UpdaterEventEffects.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Used for the scans and for find alike, so both medians rest on the same number of samples.
constexpr int kRepeats = 30;

// Takes a copy, so the caller's samples keep their order. With 30 samples it returns index 15, the
// upper of the two middle values. The list must not be empty.
double medianMs(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// Splits the files by parity: 20,000 gives 10,000 empty .nex files in Firmware and 10,000 empty
// .hdef files in Definitions. The three small index files come on top of that number.
void makeLibrary(const QString &root, int files)
{
    const QString firmware = root + "/Firmware";
    const QString definitions = root + "/Definitions";
    QDir().mkpath(firmware);
    QDir().mkpath(definitions);
    for (int i = 0; i < files; ++i) {
        const QString name = (i % 2 == 0) ? firmware + QStringLiteral("/pkg%1.nex").arg(i)
                                          : definitions + QStringLiteral("/def%1.hdef").arg(i);
        QFile file(name);
        file.open(QIODevice::WriteOnly);
    }
    for (const QString &index : {firmware + "/fwLib", definitions + "/hdefLibNex", definitions + "/hdefHashes"}) {
        QFile file(index);
        file.open(QIODevice::WriteOnly);
        file.write("index");
    }
}

void benchScan(int files)
{
    QTemporaryDir dir;
    const QString root = dir.path() + "/Nexus";
    makeLibrary(root, files);

    // The untimed first scan gives the first timed one something to compare with, and it has
    // already read both folders once.
    FirmwareLibrarySnapshot previous = FirmwareLibrarySnapshot::scanFolder(root);
    std::vector<double> scans;
    bool progress = false;
    for (int i = 0; i < kRepeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        const FirmwareLibrarySnapshot next = FirmwareLibrarySnapshot::scanFolder(root);
        // The comparison lies inside the timed span, since a poll consists of both. Nothing
        // changes the library between scans.
        progress |= next.hasProgressCompared(previous);
        // Each scan becomes the baseline of the next, as in repeated polling.
        previous = next;
        scans.push_back(timer.nsecsElapsed() / 1e6);
    }

    std::vector<double> finds;
    for (int i = 0; i < kRepeats; ++i) {
        // A new process each time, so find's figure includes its start as well as the listing.
        QProcess find;
        find.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        // Prints name, size and modification time, which makes find read each file's metadata too.
        // Its output goes to the null device, so no terminal or pipe slows it down.
        find.start("find", {root + "/Firmware", root + "/Definitions", "-maxdepth", "1", "-printf", "%f %s %T@\n"});
        find.waitForFinished(-1);
        finds.push_back(timer.nsecsElapsed() / 1e6);
    }
    const double scan = medianMs(scans);
    const double reference = medianMs(finds);
    std::printf("library scan: %d files (nex=%lld, hdef=%lld), progress seen=%s\n", files,
                static_cast<long long>(previous.nexCount), static_cast<long long>(previous.hdefCount),
                progress ? "yes" : "no");
    std::printf("  scan + hasProgressCompared: %.2f ms (median of %d)\n", scan, kRepeats);
    std::printf("  find -maxdepth 1 -printf '%%f %%s %%T@': %.2f ms (median of %d)\n", reference, kRepeats);
    std::printf("  ratio %.2f (goal <= 1.5)\n", scan / reference);
}

// Cycles through the five kinds, so 200,000 lines hold 40,000 of each. The last kind is not JSON
// and sends plain text through the parser as well. Lines end in CR LF.
QByteArray eventLines(int count)
{
    const std::vector<QByteArray> kinds = {
        R"({"event":"progress","state":"downloading","progress":42.5,"files_done":3,"files_total":9,"category":"Firmware","speed_kbps":812})",
        R"({"event":"state","state":"checking","progress":10})",
        R"({"event":"status","state":"idle","speed_kbps":0})",
        R"({"event":"checked","software_success":true,"support_success":true,"new_support":true})",
        R"(plain diagnostic text from the tool)",
    };
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += kinds[static_cast<size_t>(i) % kinds.size()] + "\r\n";
    return out;
}

// Input, log store and state are built before the timer starts, so only the handling of lines is
// measured.
void benchLines(int count)
{
    QTemporaryDir dir;
    LogStore logStore(dir.path());
    const QByteArray data = eventLines(count);
    LineAccumulator accumulator;
    UpdaterSyncState state;
    // Taken once, so reading the system clock for each event is not part of the rate.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    qint64 handled = 0;
    qint64 reports = 0;

    QElapsedTimer timer;
    timer.start();
    constexpr qsizetype kChunk = 65536;
    for (qsizetype offset = 0; offset < data.size(); offset += kChunk) {
        // The final chunk is flagged for the accumulator. With 100,000 bytes, offset 0 gives false
        // and offset 65,536 gives true, where mid returns the remaining 34,464 bytes. Chunks are
        // cut by size, not at line ends, so a line can be split across two of them.
        const bool last = offset + kChunk >= data.size();
        for (const QString &line : accumulator.append(data.mid(offset, kChunk), last)) {
            // As the run handles a line: the log line, the parse, the table.
            logStore.log(QStringLiteral("[cli] ") + line, QStringLiteral("updater.log"));
            // Lines that parse to no event skip the table but are still logged and counted in
            // handled. The state carries over from event to event.
            if (const auto event = UpdaterCLIEvent::parse(line))
                reports += applyUpdaterEvent(*event, state, now).report ? 1 : 0;
            ++handled;
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    std::printf("event lines: %lld lines (%lld reports) in %.3f s: %.0f lines/s (goal >= 100000)\n",
                static_cast<long long>(handled), static_cast<long long>(reports), seconds, handled / seconds);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int files = 20000;
    int lines = 200000;
    const QStringList arguments = app.arguments();
    // The bound i + 1 ensures a value follows the option, so an option given last without one is
    // ignored. When an option is repeated, the last value counts.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--files")
            files = arguments[i + 1].toInt();
        else if (arguments[i] == "--lines")
            lines = arguments[i + 1].toInt();
    }
    benchScan(files);
    benchLines(lines);
    return 0;
}
