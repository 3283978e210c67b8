#pragma once
// The installed Orvane that an update replaces, and update archives (zip)
// made by the tests entry by entry: files with their modes, folders and
// links.

#include "support/TempDir.h"

#include <QByteArray>
#include <QList>
#include <QString>

struct ArchiveEntry {
    static constexpr unsigned kLink = 0120777;

    QString name;
    QByteArray contents; // a link's text for kLink
    // The Unix mode; 0 gives an entry written on another system, with none.
    unsigned mode = 0100644;
};

// The archive's bytes; made in `temp` and removed from it again.
QByteArray makeZip(const TempDir &temp, const QList<ArchiveEntry> &entries);

inline const QString kTestBundle = QStringLiteral("org.orvane.Orvane");

// Orvane 1.0.0 installed in opt/Orvane of `temp` ("old program\n" in
// bin/Orvane, "1.0.0\n" in VERSION, the marker naming kTestBundle); returns
// the folder.
QString makeInstalledOrvane(const TempDir &temp);
