#pragma once
// The settings file in QSettings' INI format, written through the host's one
// staged writer. QSettings writes its file through QSaveFile, which loses the
// error of a short write (on a full disk it put an empty file in place and
// reported success), so QSettings only renders the text here, into a private
// scratch file, and reads it; the file itself is replaced by StagedFile.

#include <QString>
#include <QVariant>

#include <map>

namespace SettingsFile {

using Values = std::map<QString, QVariant>;

// The file QSettings uses for the application's own settings
// (~/.config/Orvane/Orvane.conf).
QString applicationSettingsPath();

// Every key and value of the INI file at `path` as QSettings reads them;
// none when it is missing or cannot be read.
Values read(const QString &path);

// Replaces the file at `path` with `values` in QSettings' INI format, making
// its folder first. The text is checked by reading it back before anything
// is replaced, and a file that cannot be written whole leaves the old one as
// it was. Throws FileSystemError.
void write(const QString &path, const Values &values);

} // namespace SettingsFile
