#include "Foundation/StagedZipArchive.h"

#include "Foundation/Errors.h"
#include "Foundation/FileOperations.h"

#include <cerrno>

// The staged file and the error libzip reads back from the source.
struct StagedZipArchive::Target {
    StagedFile file;
    zip_error_t error;
    Target(const QString &destination, mode_t mode) : file(destination, mode) { zip_error_init(&error); }
    ~Target() { zip_error_fini(&error); }
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;
};

namespace {

using Target = StagedZipArchive::Target;

// Runs one step on the staged file; a failure reaches libzip as a write
// error with its errno.
template <typename Step>
zip_int64_t onStagedFile(Target &target, Step step)
{
    try {
        return step(target.file);
    } catch (const FileSystemError &error) {
        zip_error_set(&target.error, ZIP_ER_WRITE, error.code());
        return -1;
    }
}

// libzip's source for a new archive: nothing to read (there is no old
// archive), every write onto the staged file, and the commit its commit.
zip_int64_t stagedSource(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    Target &target = *static_cast<Target *>(userdata);
    switch (command) {
    case ZIP_SOURCE_STAT:
        // Asked when the archive is opened: it does not exist yet.
        zip_error_set(&target.error, ZIP_ER_READ, ENOENT);
        return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
        return 0;
    case ZIP_SOURCE_WRITE:
        return onStagedFile(target, [data, length](StagedFile &file) {
            file.write(static_cast<const char *>(data), qint64(length));
            return zip_int64_t(length);
        });
    case ZIP_SOURCE_SEEK_WRITE: {
        const auto *seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &target.error);
        if (!seek)
            return -1;
        return onStagedFile(target, [seek](StagedFile &file) {
            file.seek(seek->offset, seek->whence);
            return zip_int64_t(0);
        });
    }
    case ZIP_SOURCE_TELL_WRITE:
        return onStagedFile(target, [](StagedFile &file) { return zip_int64_t(file.position()); });
    case ZIP_SOURCE_COMMIT_WRITE:
        return onStagedFile(target, [](StagedFile &file) {
            file.commit();
            return zip_int64_t(0);
        });
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
        // The staged file is dropped with the archive; nothing was in place.
        return 0;
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&target.error, data, length);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
        zip_error_set(&target.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

StagedZipArchive::StagedZipArchive(const QString &destination, mode_t newFileMode)
    : m_target(std::make_unique<Target>(destination, newFileMode))
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(stagedSource, m_target.get(), &error);
    if (source) {
        m_archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!m_archive)
            zip_source_free(source);
    }
    if (!m_archive) {
        const QString reason = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw FileSystemError(QStringLiteral("create"), destination, reason);
    }
    zip_error_fini(&error);
}

StagedZipArchive::~StagedZipArchive()
{
    if (m_archive)
        zip_discard(m_archive);
}

bool StagedZipArchive::close()
{
    if (zip_close(m_archive) != 0)
        return false;
    m_archive = nullptr;
    return true;
}
