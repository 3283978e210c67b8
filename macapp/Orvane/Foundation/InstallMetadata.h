#pragma once
// The persistent record "install-metadata.json" in the application-support
// folder: what the workspace was built from and when background work last
// finished. Nothing caches it: every reader and writer goes to the file.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

struct InstallMetadata {
    static inline const QString kFileName = QStringLiteral("install-metadata.json");

    std::optional<QString> installerFilename;
    std::optional<QString> installerVersion;
    std::optional<QString> nspMSIName;
    std::optional<QString> updaterMSIName;
    std::optional<QString> dlvMSIName;
    std::optional<bool> dlvInstalled;
    std::optional<QString> lastUpdatedISO8601;
    std::optional<QString> lastHaltechDataCheckISO8601;
    std::optional<QString> lastFirmwarePrewarmISO8601;

    bool operator==(const InstallMetadata &) const = default;

    // Pretty-printed JSON with sorted keys; absent fields are left out.
    QByteArray encode() const;
    // Empty when the bytes are not a JSON object or a known key holds a value
    // of the wrong type. Unknown keys are ignored.
    static std::optional<InstallMetadata> decode(const QByteArray &bytes);

    // Reads the record at `path`; a missing, unreadable or undecodable file
    // reads as a record with every field absent.
    static InstallMetadata load(const QString &path);

    // Writes the record atomically: a reader sees the old file or the new one.
    // Throws an OrvaneError of the domain "Orvane.FileSystem" (code: errno);
    // the old file then stays as it was.
    void save(const QString &path) const;

    // Read-modify-write of the whole record, serialised with every other
    // writer of this process; every writer of the record goes through it. A
    // file that cannot be read or does not decode is kept aside as
    // "<path>.corrupt" before the new record replaces it. Throws that error
    // when the save fails or the damaged file cannot be kept aside.
    static void update(const QString &path, const std::function<void(InstallMetadata &)> &change);

    // ISO 8601 in UTC with whole seconds and "Z" (2025-03-07T09:41:05Z).
    static QString formatTime(const QDateTime &time);
    static QString nowISO8601();
    // Empty for a text that does not parse in exactly that form.
    static std::optional<QDateTime> parseTime(const QString &text);
};
