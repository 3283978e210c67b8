#pragma once
// The file at the top of Orvane's own installed folder (for example
// /opt/orvane) that names the program's identifier. The self-update swaps
// out only a folder that carries it, so a build tree or a program installed
// into a shared prefix such as /usr is never replaced.

#include <QByteArray>
#include <QString>

#include <optional>

namespace InstallFolderMarker {

inline const QString kFileName = QStringLiteral("orvane-install.json");
// A marker is a few dozen bytes; anything much larger is not ours.
constexpr qint64 kMaxBytes = 4096;

// What the install rules write: {"bundleIdentifier": "<identifier>"}.
QByteArray contents(const QString &bundleIdentifier);

// Why `folder` is not Orvane's own installed folder, for the log, or none
// when it is: the marker is there, a regular file and not a link, and names
// `bundleIdentifier`.
std::optional<QString> problem(const QString &folder, const QString &bundleIdentifier);

} // namespace InstallFolderMarker
