#pragma once
// Plain POSIX file access for the installer components: the size attribute
// and a read handle that reads at absolute offsets (writes go through
// StagedFile). Failures are FileSystemError carrying the system's
// own text, which callers pass on unchanged.

#include "Foundation/Errors.h"
#include "Setup/PEImageLayout.h"

#include <QFile>
#include <QString>

#include <cstdint>

namespace InstallerFiles {
// The file's size attribute; throws FileSystemError when it cannot be read.
std::uint64_t sizeAttribute(const QString &path);
} // namespace InstallerFiles

class InstallerReadFile : public ByteSource {
public:
    explicit InstallerReadFile(const QString &path);  // throws FileSystemError
    ~InstallerReadFile() override;
    InstallerReadFile(const InstallerReadFile &) = delete;
    InstallerReadFile &operator=(const InstallerReadFile &) = delete;

    // Size as fstat reports it for the open handle.
    std::uint64_t size() const override;
    // Reads up to length bytes at offset, retrying short reads; fewer bytes
    // only at the end of the file.
    std::size_t read(std::uint64_t offset, void *buffer, std::size_t length) override;
    const QString &path() const { return m_path; }
    int descriptor() const { return m_fd; }

private:
    QString m_path;
    int m_fd = -1;
};
