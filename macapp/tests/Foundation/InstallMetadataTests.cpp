/*
 * Exercises how an install record is written to JSON, read back, edited in place and time-stamped.
 * Tests that touch the disk work in a TempDir of their own and find the record through
 * metadataPath. Most of them change the file through update, which hands the loaded record to a
 * function and saves the result, then inspect the file either raw or through load. A record that
 * cannot be used loads as an empty one, and what was there survives under a ".corrupt" name once
 * an update has saved.
 */
#include "Foundation/InstallMetadata.h"
#include "Foundation/Errors.h"
#include "support/TempDir.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Fills all nine keys that the round-trip test lists, so a key lost or renamed on saving shows up
// there.
InstallMetadata fullRecord()
{
    InstallMetadata record;
    record.installerFilename = QStringLiteral("Haltech_NSP_Setup.exe");
    record.installerVersion = QStringLiteral("1.2.3");
    record.nspMSIName = QStringLiteral("NSP.msi");
    record.updaterMSIName = QStringLiteral("Updater.msi");
    record.dlvMSIName = QStringLiteral("DLV.msi");
    record.dlvInstalled = true;
    record.lastUpdatedISO8601 = QStringLiteral("2025-03-07T09:41:05Z");
    record.lastHaltechDataCheckISO8601 = QStringLiteral("2025-03-07T10:00:00Z");
    record.lastFirmwarePrewarmISO8601 = QStringLiteral("2025-03-07T11:00:00Z");
    return record;
}

QString metadataPath(const TempDir &dir)
{
    return dir.filePath(InstallMetadata::kFileName);
}

} // namespace

TEST(InstallMetadataTest, RoundTripsWithSortedKeysOnePerLine)
{
    TempDir dir;
    fullRecord().save(metadataPath(dir));
    const QByteArray text = TempDir::readFile(metadataPath(dir));

    // The first and last lines hold the braces: nine fields give 11 lines, and mid(1, 9) keeps
    // those between.
    const QList<QByteArray> lines = text.trimmed().split('\n');
    QStringList keys;
    // Cutting `"dlvInstalled": true,` at its quotes puts the key in section 1, whatever the value
    // is.
    for (const QByteArray &line : lines.mid(1, lines.size() - 2))
        keys.append(QString::fromUtf8(line.trimmed()).section(QLatin1Char('"'), 1, 1));
    EXPECT_EQ(keys, (QStringList{"dlvInstalled", "dlvMSIName", "installerFilename", "installerVersion",
                                 "lastFirmwarePrewarmISO8601", "lastHaltechDataCheckISO8601", "lastUpdatedISO8601",
                                 "nspMSIName", "updaterMSIName"}));
    EXPECT_EQ(InstallMetadata::load(metadataPath(dir)), fullRecord());
}

TEST(InstallMetadataTest, AbsentFieldsAreLeftOutAndFalseIsWritten)
{
    InstallMetadata record;
    // simplified() collapses line breaks and indents, so the check does not depend on how an empty
    // object is laid out.
    EXPECT_EQ(record.encode().simplified(), QByteArray("{ }"));
    // False is a value of its own here, not the same as a field that was never set.
    record.dlvInstalled = false;
    EXPECT_EQ(InstallMetadata::decode(record.encode()), record);
    EXPECT_TRUE(record.encode().contains("\"dlvInstalled\": false"));
    EXPECT_FALSE(record.encode().contains("null"));
}

TEST(InstallMetadataTest, FirstUpdateWithoutAFileWritesOnlyItsField)
{
    TempDir dir;
    EXPECT_EQ(InstallMetadata::load(metadataPath(dir)), InstallMetadata{});
    InstallMetadata::update(metadataPath(dir), [](InstallMetadata &record) {
        record.lastFirmwarePrewarmISO8601 = QStringLiteral("2025-03-07T09:41:05Z");
    });
    // Parsed as plain JSON rather than through load, which would hide keys written as null.
    const QJsonObject written = QJsonDocument::fromJson(TempDir::readFile(metadataPath(dir))).object();
    EXPECT_EQ(written.keys(), QStringList{QStringLiteral("lastFirmwarePrewarmISO8601")});
    EXPECT_EQ(written.value(QStringLiteral("lastFirmwarePrewarmISO8601")).toString(),
              QStringLiteral("2025-03-07T09:41:05Z"));
}

TEST(InstallMetadataTest, WrongTypesDoNotDecodeAndUnknownKeysAreDropped)
{
    // One value of the wrong type fails the whole record, even though nspMSIName beside it is
    // fine.
    EXPECT_EQ(InstallMetadata::decode(R"({"dlvInstalled": "yes", "nspMSIName": "NSP.msi"})"), std::nullopt);
    EXPECT_EQ(InstallMetadata::decode(R"({"installerVersion": 3})"), std::nullopt);
    EXPECT_EQ(InstallMetadata::decode("[1, 2]"), std::nullopt);
    // Null counts as absent, so this decodes to an empty record rather than to nullopt.
    EXPECT_EQ(InstallMetadata::decode(R"({"installerVersion": null})"), InstallMetadata{});

    TempDir dir;
    dir.writeFile(InstallMetadata::kFileName, R"({"installerVersion": "1.0", "futureField": 7})");
    // The update saves only the fields the record knows, so futureField goes while
    // installerVersion is carried over.
    InstallMetadata::update(metadataPath(dir), [](InstallMetadata &record) { record.dlvInstalled = true; });
    const QByteArray text = TempDir::readFile(metadataPath(dir));
    EXPECT_FALSE(text.contains("futureField"));
    EXPECT_EQ(InstallMetadata::load(metadataPath(dir)).installerVersion, QStringLiteral("1.0"));
}

TEST(InstallMetadataTest, RecordThatDoesNotDecodeIsKeptAsideBeforeTheNextSave)
{
    TempDir dir;
    // This is valid JSON; only the string in dlvInstalled keeps it from decoding.
    const QByteArray damaged = R"({"installerFilename": "Haltech_NSP_Setup.exe", "dlvInstalled": "yes"})";
    dir.writeFile(InstallMetadata::kFileName, damaged);
    EXPECT_EQ(InstallMetadata::load(metadataPath(dir)), InstallMetadata{});

    InstallMetadata::update(metadataPath(dir), [](InstallMetadata &record) {
        record.lastUpdatedISO8601 = QStringLiteral("2025-03-07T09:41:05Z");
    });
    EXPECT_EQ(TempDir::readFile(metadataPath(dir) + QStringLiteral(".corrupt")), damaged);
    // Starts empty on purpose: the installerFilename of the damaged record must not leak into the
    // new one.
    InstallMetadata expected;
    expected.lastUpdatedISO8601 = QStringLiteral("2025-03-07T09:41:05Z");
    EXPECT_EQ(InstallMetadata::load(metadataPath(dir)), expected);
}

TEST(InstallMetadataTest, RecordThatCannotBeReadIsKeptAsideBeforeTheNextSave)
{
    TempDir dir;
    // A folder cannot be read as a record, whoever runs the test.
    dir.writeFile(InstallMetadata::kFileName + QStringLiteral("/left-by-hand.txt"), "notes");

    // The folder has to move away as a whole before a file can take its name.
    InstallMetadata::update(metadataPath(dir), [](InstallMetadata &record) { record.dlvInstalled = true; });

    EXPECT_EQ(TempDir::readFile(metadataPath(dir) + QStringLiteral(".corrupt/left-by-hand.txt")), QByteArray("notes"));
    InstallMetadata expected;
    expected.dlvInstalled = true;
    EXPECT_EQ(InstallMetadata::load(metadataPath(dir)), expected);
}

TEST(InstallMetadataTest, ConcurrentWritersKeepEveryChange)
{
    TempDir dir;
    using Field = std::optional<QString> InstallMetadata::*;
    // Each thread owns one field, so no writer overwrites another's value on purpose.
    const Field fields[] = {&InstallMetadata::installerFilename, &InstallMetadata::installerVersion,
                            &InstallMetadata::nspMSIName, &InstallMetadata::updaterMSIName,
                            &InstallMetadata::dlvMSIName, &InstallMetadata::lastUpdatedISO8601,
                            &InstallMetadata::lastHaltechDataCheckISO8601,
                            &InstallMetadata::lastFirmwarePrewarmISO8601};
    const QString path = metadataPath(dir);
    std::vector<std::thread> writers;
    for (const Field field : fields) {
        writers.emplace_back([field, path] {
            // An update reads, edits and saves the whole record. If two overlapped, the later save
            // would put back the old value of the other's field.
            for (int round = 0; round < 25; ++round)
                InstallMetadata::update(path, [&](InstallMetadata &record) { record.*field = QString::number(round); });
        });
    }
    for (std::thread &writer : writers)
        writer.join();

    const InstallMetadata result = InstallMetadata::load(path);
    // Rounds run from 0 to 24, so each field must end with its owner's last value.
    for (const Field field : fields)
        EXPECT_EQ(result.*field, QStringLiteral("24"));
    // A writer that met a half-written record would have set it aside under this name.
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".corrupt")));
}

TEST(InstallMetadataTest, SaveIntoAMissingFolderFailsWithTheFileSystemError)
{
    TempDir dir;
    try {
        fullRecord().save(dir.filePath(QStringLiteral("missing/install-metadata.json")));
        // Without this, a save that throws nothing would pass the test.
        FAIL() << "expected a file-system error";
    } catch (const OrvaneError &error) {
        EXPECT_EQ(error.domain(), FileSystemError::kDomain);
    }
}

TEST(InstallMetadataTest, TimesAreWholeSecondsInUtc)
{
    // At two hours ahead of UTC, 11:41:05.789 becomes 09:41:05Z: the fraction is cut off, as
    // rounding would give 06.
    const QDateTime time(QDate(2025, 3, 7), QTime(11, 41, 5, 789), QTimeZone(7200));
    EXPECT_EQ(InstallMetadata::formatTime(time), QStringLiteral("2025-03-07T09:41:05Z"));
    EXPECT_EQ(InstallMetadata::parseTime(QStringLiteral("2025-03-07T09:41:05Z")),
              QDateTime(QDate(2025, 3, 7), QTime(9, 41, 5), QTimeZone::utc()));
    // A date without a time, a fraction of a second, a month 13 and empty text are all refused,
    // not repaired.
    for (const char *text : {"yesterday", "2025-03-07", "2025-03-07T09:41:05.123Z", "2025-13-07T09:41:05Z", ""})
        EXPECT_EQ(InstallMetadata::parseTime(QString::fromLatin1(text)), std::nullopt) << text;
}
