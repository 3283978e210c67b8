#include "Foundation/LogStore.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/FileOperations.h"
#include "Foundation/StagedZipArchive.h"
#include "Foundation/UniqueFd.h"
#include "Foundation/FileOperations.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const QString kArchivePrefix = QStringLiteral("Orvane-Diagnostics-");

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

bool needsEscape(char16_t unit)
{
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029;
}

// The message with every control character (C0, DEL, C1) and the Unicode
// line and paragraph separators written as an escape, so text from outside
// (a network name, a peer's reply) can neither end the line early and forge
// the next one nor send a terminal's escape sequence to whoever reads the
// file. The backslash itself stays, as Windows paths are full of it.
QString escapeControlCharacters(const QString &message)
{
    if (std::none_of(message.cbegin(), message.cend(), [](QChar c) { return needsEscape(c.unicode()); }))
        return message;
    QString escaped;
    escaped.reserve(message.size() + 16);
    for (const QChar c : message) {
        const char16_t unit = c.unicode();
        if (!needsEscape(unit))
            escaped.append(c);
        else if (unit == u'\n')
            escaped.append(QLatin1String("\\n"));
        else if (unit == u'\r')
            escaped.append(QLatin1String("\\r"));
        else if (unit == u'\t')
            escaped.append(QLatin1String("\\t"));
        else if (unit <= 0xFF)
            escaped.append(QStringLiteral("\\x%1").arg(unsigned(unit), 2, 16, QLatin1Char('0')));
        else
            escaped.append(QStringLiteral("\\u%1").arg(unsigned(unit), 4, 16, QLatin1Char('0')));
    }
    return escaped;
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
    StagedZipArchive staged(archivePath, 0600);
    zip_t *archive = staged.archive();
    const auto fail = [archive]() -> OrvaneError {
        const int code = zip_error_code_zip(zip_get_error(archive));
        return zipFailure(code ? code : ZIP_ER_INTERNAL, QString::fromUtf8(zip_strerror(archive)));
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
    if (!staged.close())
        throw fail();
}

void writeSummary(const QString &path, const QString &summary)
{
    writeFileAtomically(path, summary.toUtf8());
}

// Copies the first `size` bytes of `source` into a new file at `destination`;
// a source that ends sooner gives a shorter copy. A failed copy leaves
// nothing behind.
bool copyPrefix(int source, qint64 size, const QString &destination)
{
    const QByteArray path = nativePath(destination);
    UniqueFd target(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (target.get() < 0)
        return false;
    constexpr qint64 kChunkBytes = 1 << 20;
    QByteArray buffer(kChunkBytes, Qt::Uninitialized);
    qint64 offset = 0;
    while (offset < size) {
        const ssize_t count = ::pread(source, buffer.data(), static_cast<size_t>(std::min(kChunkBytes, size - offset)),
                                      offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 || !writeAll(target.get(), buffer.constData(), count)) {
            ::unlink(path.constData());
            return false;
        }
        if (count == 0)
            break;
        offset += count;
    }
    return true;
}

} // namespace

// A log file as it stood when the archive was begun: open, so a rotation
// that renames or deletes it meanwhile changes nothing, and its length then,
// so what is written afterwards is left out.
struct LogStore::LogSnapshot {
    QString name;
    UniqueFd file;
    qint64 size = 0;
};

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
        const QString line = QLatin1Char('[') + stamp + QStringLiteral("] ") + escapeControlCharacters(message);
        appendLocked((line + QLatin1Char('\n')).toUtf8(), file);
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
    // Copies of the descriptors are synced after the lock is released, so
    // logging does not wait for the disk; a file rotated meanwhile is still
    // synced through its copy.
    std::vector<UniqueFd> open;
    {
        std::lock_guard lock(m_mutex);
        for (auto &[name, handle] : m_handles)
            open.emplace_back(::fcntl(handle.descriptor, F_DUPFD_CLOEXEC, 0));
    }
    for (const UniqueFd &descriptor : open) {
        if (descriptor.get() >= 0)
            ::fsync(descriptor.get());
    }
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

std::vector<LogStore::LogSnapshot> LogStore::snapshotLogs()
{
    // Listing and opening a handful of files is quick; the copying is left
    // for after the lock is released.
    std::lock_guard lock(m_mutex);
    std::vector<LogSnapshot> logs;
    const QDir folder(m_logsDirectory);
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        if (!isDiagnosticsLogName(name))
            continue;
        // Non-blocking, so a pipe under a log's name cannot stall the open;
        // only regular files are taken.
        UniqueFd file(::open(nativePath(folder.filePath(name)).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        logs.push_back({name, std::move(file), static_cast<qint64>(info.st_size)});
    }
    return logs;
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
    flushAll();
    createDirectories(m_logsDirectory);

    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString name = kArchivePrefix + stamp;
    // The temporary folder is shared, so nothing is made under a name that
    // others can predict: the staging folder and the archive lie in a folder
    // only this user can enter, and the archive itself is readable by this
    // user alone from its first byte (zipFolder).
    const QString privateFolder = makePrivateDirectory(QDir::tempPath(), name + QLatin1Char('-'));
    const QString staging = privateFolder + QLatin1Char('/') + name;
    const QString archive = staging + QStringLiteral(".zip");
    try {
        createDirectories(staging);
        writeSummary(staging + QLatin1Char('/') + kSummaryFileName, summary);
        for (const LogSnapshot &log : snapshotLogs())
            copyPrefix(log.file.get(), log.size, staging + QLatin1Char('/') + log.name); // a failed copy is skipped
        zipFolder(staging, name, archive);
    } catch (...) {
        QDir(privateFolder).removeRecursively();
        throw;
    }
    QDir(staging).removeRecursively();
    return archive;
}
