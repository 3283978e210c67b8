#include "Platform/SettingsFile.h"

#include "Foundation/Errors.h"
#include "Foundation/FileOperations.h"
#include "Foundation/FileOperations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSettings>
#include <QStringList>

#include <algorithm>

namespace SettingsFile {

namespace {

// A value in the form an INI file gives it back: numbers and Booleans as
// their text, a list of one item as that item, an empty list as no value,
// anything else as itself.
QVariant asReadBack(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        return value.toString();
    case QMetaType::QStringList: {
        const QStringList list = value.toStringList();
        if (list.isEmpty())
            return QVariant();
        if (list.size() == 1)
            return list.first();
        return list;
    }
    default:
        return value;
    }
}

Values readWithQSettings(const QString &path)
{
    const QSettings settings(path, QSettings::IniFormat);
    Values values;
    for (const QString &key : settings.allKeys())
        values[key] = settings.value(key);
    return values;
}

} // namespace

QString applicationSettingsPath()
{
    return QSettings(QStringLiteral("Orvane"), QStringLiteral("Orvane")).fileName();
}

Values read(const QString &path)
{
    return readWithQSettings(path);
}

void write(const QString &path, const Values &values)
{
    // QSettings renders the text into a scratch file of a private folder,
    // where a short write can harm nothing.
    const QString scratch = makePrivateDirectory(QDir::tempPath(), QStringLiteral("orvane-settings-"));
    const auto removeScratch = qScopeGuard([&scratch] { QDir(scratch).removeRecursively(); });
    const QString rendered = scratch + QStringLiteral("/rendered.conf");
    {
        QSettings settings(rendered, QSettings::IniFormat);
        for (const auto &[key, value] : values)
            settings.setValue(key, value);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            throw FileSystemError(QStringLiteral("write"), path,
                                  QStringLiteral("the settings could not be written in the temporary folder"));
    }
    QFile renderedFile(rendered);
    QByteArray bytes;
    if (renderedFile.exists()) {
        if (!renderedFile.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("read"), rendered, renderedFile.errorString());
        bytes = renderedFile.readAll();
        renderedFile.close();
    }

    // Read back under a name QSettings has not seen, since for the name it
    // wrote it would answer from what it meant to write.
    const QString check = scratch + QStringLiteral("/check.conf");
    if (!bytes.isEmpty() && !QFile::rename(rendered, check))
        throw FileSystemError(QStringLiteral("read"), rendered, QStringLiteral("the text could not be checked"));
    const Values readBack = bytes.isEmpty() ? Values{} : readWithQSettings(check);
    const bool whole = readBack.size() == values.size() &&
                       std::all_of(values.begin(), values.end(), [&readBack](const auto &entry) {
                           const auto found = readBack.find(entry.first);
                           return found != readBack.end() && asReadBack(found->second) == asReadBack(entry.second);
                       });
    if (!whole)
        throw FileSystemError(QStringLiteral("write"), path,
                              QStringLiteral("the settings came out cut short in the temporary folder"));

    createDirectories(QFileInfo(path).absolutePath());
    writeFileAtomically(path, bytes);
}

} // namespace SettingsFile
