#include "Foundation/LogStore.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/FileOperations.h"
#include "Platform/FileErrors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kArchivePrefix = QStringLiteral("Orvane-Diagnostics-");

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/'));
}

std::optional<quint64> sizeOnDisk(const QString &path)
{
    struct stat info {};
    if (::stat(nativePath(path).constData(), &info) != 0)
        return std::nullopt;
    return static_cast<quint64>(info.st_size);
}

bool pathExists(const QString &path)
{
    struct stat info {};
    return ::lstat(nativePath(path).constData(), &info) == 0;
}

void removeQuietly(const QString &path)
{
    ::unlink(nativePath(path).constData());
}

bool renameQuietly(const QString &from, const QString &to)
{
    return std::rename(nativePath(from).constData(), nativePath(to).constData()) == 0;
}

bool isDiagnosticsLogName(const QString &name)
{
    const QString lower = name.toLower();
    return lower.endsWith(QLatin1String(".log")) || lower.endsWith(QLatin1String(".txt"))
           || lower.endsWith(QLatin1String(".log.1")) || lower.endsWith(QLatin1String(".log.2"));
}

OrvaneError zipFailure(int code, const QString &cause)
{
    return OrvaneError(LogStore::kErrorDomain, code,
                       QStringLiteral("Failed to zip diagnostics (ditto exit %1).").arg(code), cause);
}

// Writes every file of `stagingFolder` into `archivePath` below one top
// folder `topFolder`, as an archiver keeping the parent folder would.
void zipFolder(const QString &stagingFolder, const QString &topFolder, const QString &archivePath)
{
    int openError = 0;
    zip_t *archive = zip_open(nativePath(archivePath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const QString cause = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        throw zipFailure(openError, cause);
    }
    const auto fail = [archive]() -> OrvaneError {
        const int code = zip_error_code_zip(zip_get_error(archive));
        const OrvaneError failure = zipFailure(code ? code : ZIP_ER_INTERNAL,
                                               QString::fromUtf8(zip_strerror(archive)));
        zip_discard(archive);
        return failure;
    };

    const QByteArray top = (topFolder + QLatin1Char('/')).toUtf8();
    if (zip_dir_add(archive, top.constData(), ZIP_FL_ENC_UTF_8) < 0)
        throw fail();
    QStringList names = QDir(stagingFolder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    // The summary leads, as it is what support reads first.
    if (names.removeOne(LogStore::kSummaryFileName))
        names.prepend(LogStore::kSummaryFileName);
    for (const QString &name : names) {
        zip_source_t *source = zip_source_file(archive, nativePath(stagingFolder + QLatin1Char('/') + name).constData(),
                                               0, 0);
        if (!source)
            throw fail();
        const QByteArray entry = top + name.toUtf8();
        if (zip_file_add(archive, entry.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            throw fail();
        }
    }
    if (zip_close(archive) != 0)
        throw fail();
}

void writeSummary(const QString &path, const QString &summary)
{
    QSaveFile file(path);
    const QByteArray bytes = summary.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw FileSystemError(QStringLiteral("write"), path, file.errorString());
}

} // namespace

LogStore::LogStore(QString logsDirectory, quint64 maxLogBytes)
    : m_logsDirectory(std::move(logsDirectory)), m_maxLogBytes(maxLogBytes)
{
}

LogStore::~LogStore()
{
    std::lock_guard lock(m_mutex);
    for (auto &[name, handle] : m_handles)
        ::close(handle.descriptor);
}

void LogStore::log(const QString &message, const QString &file) noexcept
{
    try {
        std::lock_guard lock(m_mutex);
        // The time is taken here, under the lock, so lines are stamped in the
        // order they are written.
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
        appendLocked((QLatin1Char('[') + stamp + QStringLiteral("] ") + message + QLatin1Char('\n')).toUtf8(), file);
    } catch (...) {
        // Logging never fails its caller; the line is lost.
    }
}

void LogStore::appendRaw(const QString &text, const QString &file) noexcept
{
    try {
        std::lock_guard lock(m_mutex);
        appendLocked(text.toUtf8(), file);
    } catch (...) {
    }
}

void LogStore::flushAll() noexcept
{
    std::lock_guard lock(m_mutex);
    flushAllLocked();
}

void LogStore::flushAllLocked()
{
    for (auto &[name, handle] : m_handles)
        ::fsync(handle.descriptor);
}

void LogStore::appendLocked(const QByteArray &bytes, const QString &file)
{
    if (bytes.isEmpty() || !isPlainFileName(file))
        return;
    rotateIfNeededLocked(file, static_cast<quint64>(bytes.size()));
    const int descriptor = descriptorForLocked(file);
    if (descriptor < 0)
        return;

    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.constData() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        written += count;
    }
    // Count what reached the file, so the count stays its true length.
    m_fileSizes[file] += static_cast<quint64>(written);
}

void LogStore::rotateIfNeededLocked(const QString &file, quint64 incomingBytes)
{
    const QString path = m_logsDirectory + QLatin1Char('/') + file;
    auto known = m_fileSizes.find(file);
    if (known == m_fileSizes.end()) {
        const std::optional<quint64> size = sizeOnDisk(path);
        if (!size)
            return;
        known = m_fileSizes.emplace(file, *size).first;
    }
    const quint64 current = known->second;
    if (current == 0 || current + incomingBytes <= m_maxLogBytes)
        return;

    closeLocked(file);
    const QString first = path + QStringLiteral(".1");
    const QString second = path + QStringLiteral(".2");
    removeQuietly(second);
    if (pathExists(first)) {
        removeQuietly(second);
        renameQuietly(first, second);
    }
    bool movedAside = true;
    if (pathExists(path)) {
        removeQuietly(first);
        movedAside = renameQuietly(path, first);
    }
    // When the file could not be moved aside it keeps its length, and the
    // next append tries the rotation again instead of letting it grow.
    known->second = movedAside ? 0 : sizeOnDisk(path).value_or(current);
}

int LogStore::descriptorForLocked(const QString &file)
{
    if (const auto open = m_handles.find(file); open != m_handles.end())
        return open->second.descriptor;
    if (!QDir().mkpath(m_logsDirectory))
        return -1;

    const QString path = m_logsDirectory + QLatin1Char('/') + file;
    const std::optional<quint64> existing = sizeOnDisk(path);
    const int descriptor = ::open(nativePath(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return -1;
    if (!m_fileSizes.count(file))
        m_fileSizes[file] = existing.value_or(0);
    m_handles[file] = OpenFile{descriptor};
    return descriptor;
}

void LogStore::closeLocked(const QString &file)
{
    const auto open = m_handles.find(file);
    if (open == m_handles.end())
        return;
    ::fsync(open->second.descriptor);
    ::close(open->second.descriptor);
    m_handles.erase(open);
}

void LogStore::copyLogsLocked(const QString &stagingFolder)
{
    flushAllLocked();
    const QDir logs(m_logsDirectory);
    const QStringList names = logs.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &name : names) {
        if (isDiagnosticsLogName(name))
            QFile::copy(logs.filePath(name), stagingFolder + QLatin1Char('/') + name);
    }
}

QCoro::Task<QString> LogStore::createDiagnosticsArchive(QString summary)
{
    // The file work runs on a worker thread; the task is made before it is
    // awaited, as GCC 12 destroys temporaries of a co_await expression twice.
    std::shared_ptr<LogStore> keepAlive = weak_from_this().lock();
    auto work = [this, keepAlive, summary] { return buildDiagnosticsArchive(summary); };
    auto building = runInBackground<QString>(std::move(work));
    co_return co_await std::move(building);
}

QString LogStore::buildDiagnosticsArchive(const QString &summary)
{
    createDirectories(m_logsDirectory);

    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString name = kArchivePrefix + stamp;
    const QString temporary = QDir::tempPath();
    const QString archive = temporary + QLatin1Char('/') + name + QStringLiteral(".zip");
    removeQuietly(archive);

    // Private and unpredictable: the temporary folder is shared.
    const QString staging = makePrivateDirectory(temporary, name + QLatin1Char('-'));
    try {
        writeSummary(staging + QLatin1Char('/') + kSummaryFileName, summary);
        {
            // The lock is held only while the logs are flushed and copied, so
            // logging goes on while the zip is made.
            std::lock_guard lock(m_mutex);
            copyLogsLocked(staging);
        }
        zipFolder(staging, name, archive);
    } catch (...) {
        QDir(staging).removeRecursively();
        throw;
    }
    QDir(staging).removeRecursively();
    return archive;
}
