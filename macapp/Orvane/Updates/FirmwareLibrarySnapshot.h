#pragma once
// One reading of NSP's firmware library in the workspace: how many firmware
// packages (".nex" in "Firmware") and extracted definitions (".hdef" in
// "Definitions") there are, and the size and modification time of the three
// index files NSP writes beside them. The pre-warm polls it to see whether
// NSP is still building; setup reads it to choose between a pre-warm and a
// data check.

#include <QString>

#include <chrono>
#include <optional>

class EngineConfig;

struct FirmwareLibrarySnapshot {
    using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    qint64 nexCount = 0;
    qint64 hdefCount = 0;
    std::optional<quint64> fwLibSize;
    std::optional<FileTime> fwLibMtime;
    std::optional<quint64> hdefLibNexSize;
    std::optional<FileTime> hdefLibNexMtime;
    std::optional<quint64> hdefHashesSize;
    std::optional<FileTime> hdefHashesMtime;

    // Reads the library of the configuration's workspace. Never fails: a
    // folder that cannot be listed counts 0, a file that cannot be read is
    // absent.
    static FirmwareLibrarySnapshot scan(const EngineConfig &config);
    // The same for a library folder given directly (its "Firmware" and
    // "Definitions" subfolders).
    static FirmwareLibrarySnapshot scanFolder(const QString &libraryDirectory);

    // Both "fwLib" and "hdefLibNex" exist with at least one byte.
    bool hasIndexFiles() const;
    // Whether the library changed from `previous`: the definition count or
    // any index file's size or time. The package count alone is no progress.
    bool hasProgressCompared(const FirmwareLibrarySnapshot &previous) const;

    bool operator==(const FirmwareLibrarySnapshot &) const = default;

private:
    struct FileMeta {
        quint64 size = 0;
        FileTime mtime;
    };
    // Entries (of any kind, no recursion) whose name ends in `suffix` in any
    // letter case.
    static qint64 countFiles(const QString &folder, const QString &suffix);
    static std::optional<FileMeta> fileMeta(const QString &file);
};
