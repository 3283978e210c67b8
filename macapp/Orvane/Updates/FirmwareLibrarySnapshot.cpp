/*
 * Takes a cheap reading of a firmware library on disk from directory listings and stat calls,
 * without reading the content of any file. scan() gets the folder from the configuration and hands
 * it to scanFolder(), which fills a snapshot through countFiles() and fileMeta(). The parts are
 * gathered one after another, so a program writing to the library meanwhile can change it between
 * two of them. Callers compare two readings with hasProgressCompared().
 */
#include "Updates/FirmwareLibrarySnapshot.h"

#include "Foundation/EngineConfig.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

namespace {

const QString kFirmwareFolder = QStringLiteral("/Firmware");
const QString kDefinitionsFolder = QStringLiteral("/Definitions");

// Expects lowerSuffix in lower case already, since only the letters of the name are folded. For
// "Base.NEX" and ".nex" the tail starts at 8 - 4 = 4 and matches.
bool endsWithIgnoringAsciiCase(const char *name, size_t length, const QByteArray &lowerSuffix)
{
    const auto suffixLength = static_cast<size_t>(lowerSuffix.size());
    // Keeps the unsigned subtraction below from wrapping when the name is shorter than the suffix.
    if (length < suffixLength)
        return false;
    const char *tail = name + (length - suffixLength);
    for (size_t i = 0; i < suffixLength; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerSuffix.at(static_cast<qsizetype>(i)))
            return false;
    }
    return true;
}

} // namespace

FirmwareLibrarySnapshot FirmwareLibrarySnapshot::scan(const EngineConfig &config)
{
    return scanFolder(config.nexusProgramDataDirectory());
}

FirmwareLibrarySnapshot FirmwareLibrarySnapshot::scanFolder(const QString &libraryDirectory)
{
    const QString firmware = libraryDirectory + kFirmwareFolder;
    const QString definitions = libraryDirectory + kDefinitionsFolder;
    FirmwareLibrarySnapshot snapshot;
    snapshot.nexCount = countFiles(firmware, QStringLiteral(".nex"));
    snapshot.hdefCount = countFiles(definitions, QStringLiteral(".hdef"));
    // A failed lookup leaves size and time both empty, which keeps a missing file distinct from
    // one of zero bytes.
    if (const auto meta = fileMeta(firmware + QStringLiteral("/fwLib"))) {
        snapshot.fwLibSize = meta->size;
        snapshot.fwLibMtime = meta->mtime;
    }
    if (const auto meta = fileMeta(definitions + QStringLiteral("/hdefLibNex"))) {
        snapshot.hdefLibNexSize = meta->size;
        snapshot.hdefLibNexMtime = meta->mtime;
    }
    if (const auto meta = fileMeta(definitions + QStringLiteral("/hdefHashes"))) {
        snapshot.hdefHashesSize = meta->size;
        snapshot.hdefHashesMtime = meta->mtime;
    }
    return snapshot;
}

bool FirmwareLibrarySnapshot::hasIndexFiles() const
{
    // hdefHashes is not required here, although a change to it counts as progress below.
    return fwLibSize && *fwLibSize > 0 && hdefLibNexSize && *hdefLibNexSize > 0;
}

bool FirmwareLibrarySnapshot::hasProgressCompared(const FirmwareLibrarySnapshot &previous) const
{
    // Comparing the optionals directly makes a file that appears or disappears a change too, and a
    // falling count counts as much as a rising one.
    return hdefCount != previous.hdefCount || fwLibSize != previous.fwLibSize || fwLibMtime != previous.fwLibMtime
        || hdefLibNexSize != previous.hdefLibNexSize || hdefLibNexMtime != previous.hdefLibNexMtime
        || hdefHashesSize != previous.hdefHashesSize || hdefHashesMtime != previous.hdefHashesMtime;
}

// The names are compared as bytes: the suffixes are ASCII, and the library
// holds tens of thousands of entries that a decode per name would slow.
qint64 FirmwareLibrarySnapshot::countFiles(const QString &folder, const QString &suffix)
{
    const std::unique_ptr<DIR, int (*)(DIR *)> directory(::opendir(QFile::encodeName(folder).constData()),
                                                          &::closedir);
    if (!directory)
        return 0;
    const QByteArray lowerSuffix = suffix.toLower().toUtf8();
    qint64 count = 0;
    while (const dirent *entry = ::readdir(directory.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (endsWithIgnoringAsciiCase(name, std::strlen(name), lowerSuffix))
            ++count;
    }
    return count;
}

std::optional<FirmwareLibrarySnapshot::FileMeta> FirmwareLibrarySnapshot::fileMeta(const QString &file)
{
    struct stat info {};
    if (::stat(QFile::encodeName(file).constData(), &info) != 0)
        return std::nullopt;
    // The nanoseconds are kept so that two writes within the same second can still give different
    // times.
    const auto sinceEpoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return FileMeta{static_cast<quint64>(info.st_size), FileTime(sinceEpoch)};
}
