#pragma once
// A new zip archive written through a StagedFile, so an archive is checked
// on its way to the disk like every other file the host writes: libzip
// writes through the staged file, and the archive appears at its path only
// once it is complete. A failure of the disk is libzip's write error
// (ZIP_ER_WRITE with the errno), which the archive's error then holds.

#include <QString>

#include <memory>

#include <sys/types.h>

#include <zip.h>

class StagedZipArchive {
public:
    // An empty archive for `destination`; throws FileSystemError when the
    // staged file cannot be made.
    explicit StagedZipArchive(const QString &destination, mode_t newFileMode = 0644);
    // Discards an archive that was not closed, and its staged file.
    ~StagedZipArchive();
    StagedZipArchive(const StagedZipArchive &) = delete;
    StagedZipArchive &operator=(const StagedZipArchive &) = delete;

    // The archive to add entries to; its error tells why an addition failed.
    zip_t *archive() const { return m_archive; }

    // Writes the archive and puts it in place; false when it could not be
    // written, with the reason in archive()'s error. An archive without
    // entries is not written at all.
    bool close();

    // What libzip's source writes to (defined with the source).
    struct Target;

private:
    std::unique_ptr<Target> m_target;
    zip_t *m_archive = nullptr;
};
