/*
 * Converts the record between memory and JSON and replaces its file on disk. One table ties text
 * keys to members and drives both encode() and decode(), so the two stay in step. Readers take no
 * lock and rely on the atomic replacement, while save() and update() share one process-wide mutex.
 * Times pass through text as UTC with whole seconds.
 */
#include "Foundation/InstallMetadata.h"

#include "Foundation/FileOperations.h"

#include "Foundation/FileOperations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>

namespace {

// Every writer of the record in this process takes this lock for its whole
// read-modify-write, so two changes that overlap keep both sets of fields.
std::mutex &writersLock()
{
    static std::mutex lock;
    return lock;
}

const QString kCorruptSuffix = QStringLiteral(".corrupt");

using TextField = std::optional<QString> InstallMetadata::*;
struct TextKey {
    const char *key;
    TextField field;
};
// A new text field needs a row here, or it is neither written nor read. Changing a key drops the
// value stored under the old one, as decode() skips keys it does not know.
const TextKey kTextKeys[] = {
    {"installerFilename", &InstallMetadata::installerFilename},
    {"installerVersion", &InstallMetadata::installerVersion},
    {"nspMSIName", &InstallMetadata::nspMSIName},
    {"updaterMSIName", &InstallMetadata::updaterMSIName},
    {"dlvMSIName", &InstallMetadata::dlvMSIName},
    {"lastUpdatedISO8601", &InstallMetadata::lastUpdatedISO8601},
    {"lastHaltechDataCheckISO8601", &InstallMetadata::lastHaltechDataCheckISO8601},
    {"lastFirmwarePrewarmISO8601", &InstallMetadata::lastFirmwarePrewarmISO8601},
};
const char kDlvInstalledKey[] = "dlvInstalled";

// The caller must hold writersLock().
void saveUnlocked(const InstallMetadata &record, const QString &path)
{
    writeFileAtomically(path, record.encode());
}

} // namespace

QByteArray InstallMetadata::encode() const
{
    // QJsonObject keeps its keys sorted, so the file lists them in order.
    QJsonObject object;
    for (const TextKey &entry : kTextKeys) {
        // Presence decides, not content: a field holding an empty string is still written.
        if (const std::optional<QString> &value = this->*entry.field)
            object.insert(QLatin1String(entry.key), *value);
    }
    if (dlvInstalled)
        object.insert(QLatin1String(kDlvInstalledKey), *dlvInstalled);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::optional<InstallMetadata> InstallMetadata::decode(const QByteArray &bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    InstallMetadata record;
    for (const TextKey &entry : kTextKeys) {
        const QJsonValue value = object.value(QLatin1String(entry.key));
        // A null counts as absent, whereas a number under a text key rejects the whole record.
        if (value.isUndefined() || value.isNull())
            continue;
        if (!value.isString())
            return std::nullopt;
        record.*entry.field = value.toString();
    }
    const QJsonValue installed = object.value(QLatin1String(kDlvInstalledKey));
    if (!installed.isUndefined() && !installed.isNull()) {
        if (!installed.isBool())
            return std::nullopt;
        record.dlvInstalled = installed.toBool();
    }
    return record;
}

InstallMetadata InstallMetadata::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return decode(file.readAll()).value_or(InstallMetadata{});
}

void InstallMetadata::save(const QString &path) const
{
    std::lock_guard lock(writersLock());
    saveUnlocked(*this, path);
}

void InstallMetadata::update(const QString &path, const std::function<void(InstallMetadata &)> &change)
{
    // Held while `change` runs, and std::mutex is not recursive, so the callback must not call
    // save() or update(). The write below uses saveUnlocked() for the same reason.
    std::lock_guard lock(writersLock());

    InstallMetadata record;
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat existing {};
    // lstat also sees a dangling link, which then fails to open and is moved aside like a damaged
    // record.
    if (::lstat(nativePath.constData(), &existing) == 0) {
        QFile file(path);
        std::optional<InstallMetadata> decoded;
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            // Bytes from a read that broke off are not decoded, so a partial record is never taken
            // as the current one.
            if (file.error() == QFileDevice::NoError)
                decoded = decode(bytes);
        }
        if (decoded) {
            record = *decoded;
        } else {
            // A record that cannot be read or no longer decodes may still
            // name the installer and packages; keep it for a person to read
            // rather than overwrite it.
            const QString aside = path + kCorruptSuffix;
            // The rename replaces an earlier ".corrupt" file, so only the latest is kept. If it
            // fails, the throw comes before anything is written.
            if (std::rename(nativePath.constData(), QFile::encodeName(aside).constData()) != 0)
                throw FileSystemError(QStringLiteral("keep aside"), path, errno);
        }
    }

    // If the callback throws, nothing is saved, though a damaged file has already been moved
    // aside.
    change(record);
    saveUnlocked(record, path);
}

QString InstallMetadata::formatTime(const QDateTime &time)
{
    // The quoted Z is literal text, so the conversion to UTC must come first: 10:41:05 at +01:00
    // becomes 09:41:05Z.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QString InstallMetadata::nowISO8601()
{
    return formatTime(QDateTime::currentDateTimeUtc());
}

std::optional<QDateTime> InstallMetadata::parseTime(const QString &text)
{
    // Internet date-time with whole seconds: "Z" or a numeric offset.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$"));
    // Qt::ISODate alone also accepts looser forms, such as a time without an offset, which it
    // reads as local time.
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    // The pattern checks only the shape: month 13 passes it and is refused here.
    if (!time.isValid())
        return std::nullopt;
    return time.toUTC();
}
