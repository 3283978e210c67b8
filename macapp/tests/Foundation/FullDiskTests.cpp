// The foundation's writers on a disk with no byte left: each one reports the
// disk's error and leaves the file it was replacing as it was.
#include "Foundation/Errors.h"
#include "Foundation/FileOperations.h"
#include "Foundation/InstallMetadata.h"
#include "Foundation/LogStore.h"
#include "Foundation/StagedZipArchive.h"
#include "Foundation/WineserverOwnership.h"
#include "Foundation/AppSettings.h"
#include "Platform/LinuxAppSettings.h"
#include "support/FullDisk.h"
#include "support/RunTask.h"
#include "support/TempDir.h"

#include "WarningLog.h"

#include <QDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

using testsupport::SmallDisk;

namespace {

// The disk's own error, reported by the writer.
void expectNoSpace(const std::function<void()> &write)
{
    // Success and an error with another code both fail the test. An exception of another type is
    // not caught here and ends the test through gtest.
    try {
        write();
        ADD_FAILURE() << "the write reported success on a full disk";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.code(), ENOSPC) << error.logDescription().toStdString();
    }
}

} // namespace

// The ways a file is staged, each replacing an 86-byte file on a full disk.
TEST(FullDisk, EveryStagedWriteFailsAndTheOldFileStays)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    SmallDisk disk;
    const QString target = disk.filePath(QStringLiteral("wifi-state.ini"));
    const QByteArray old(86, 'o');
    const QString source = disk.filePath(QStringLiteral("source.bin"));
    // The source has to be written while there is still room. Its 9000 bytes are far more than the
    // 86 of the file being replaced.
    TempDir::writeFileAt(source, QByteArray(9000, 's'));
    struct Case {
        const char *name;
        std::function<void()> write;
    };
    const Case cases[] = {
        {"bytes", [&] { writeFileAtomically(target, "new"); }},
        {"a copy", [&] { replaceFileAtomically(source, target); }},
        {"pieces",
         [&] {
             // The error may come from any of the eight writes or from the commit, and either will
             // do, since the whole body runs inside expectNoSpace.
             StagedFile file(target);
             for (int i = 0; i < 8; ++i)
                 file.write(QByteArray(9000, 'p'));
             file.commit();
         }},
        {"a zip archive",
         [&] {
             // libzip does not copy this buffer and reads it only when the archive is closed, so
             // it has to live until after close().
             const QByteArray bytes(9000, 'z');
             StagedZipArchive archive(target);
             zip_source_t *entry = zip_source_buffer(archive.archive(), bytes.constData(), bytes.size(), 0);
             ASSERT_GE(zip_file_add(archive.archive(), "entry", entry, 0), 0);
             if (!archive.close()) {
                 const zip_error_t *error = zip_get_error(archive.archive());
                 EXPECT_EQ(zip_error_code_zip(error), ZIP_ER_WRITE);
                 // libzip reports failure through its own error value. Throwing the system code it
                 // carries lets this case share expectNoSpace with the others.
                 throw FileSystemError(QStringLiteral("write"), target, zip_error_code_system(error));
             }
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the disk is still full from the case before, so room is made first,
        // the old file is restored, and only then is the disk filled again.
        disk.release();
        TempDir::writeFileAt(target, old);
        disk.fill();
        expectNoSpace(c.write);
        EXPECT_EQ(TempDir::readFile(target), old);
        // The folder itself is listed too, since an intact target does not show whether a failed
        // write cleaned up its temporary.
        EXPECT_EQ(disk.entries(), (QStringList{QStringLiteral("source.bin"), QStringLiteral("wifi-state.ini")}))
            << "no staged copy is left";
    }
}

TEST(FullDisk, AWriteThatFailedIsNeverPutInPlaceEvenOnceThereIsRoom)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    SmallDisk disk;
    const QString target = disk.filePath(QStringLiteral("haltech-installer.resume"));
    TempDir::writeFileAt(target, "old resume data");
    disk.fill();
    // Opening the staged file is expected to work even now. It is the 9000 bytes that find no
    // room.
    StagedFile file(target);
    expectNoSpace([&] { file.write(QByteArray(9000, 'n')); });
    // A caller that went on after the error: the room is back, yet the file
    // holds only what fitted.
    disk.release();
    // This write is outside expectNoSpace and may go through. The failure has to be remembered
    // from the first write, because the commit would otherwise succeed and replace the old data
    // with a file that has a gap.
    file.write(QByteArray("more"));
    expectNoSpace([&] { file.commit(); });
    EXPECT_EQ(TempDir::readFile(target), QByteArray("old resume data"));
    EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("haltech-installer.resume")});
}

TEST(FullDisk, AResumableStageKeepsWhatItHeldAndIsNotPutInPlace)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    SmallDisk disk;
    const QString stage = disk.filePath(QStringLiteral("haltech-installer.part"));
    const QString installer = disk.filePath(QStringLiteral("NexusInstallPackageWeb.exe"));
    TempDir::writeFileAt(stage, "first half");
    TempDir::writeFileAt(installer, "an earlier installer");
    disk.fill();
    {
        // Resuming at 5 keeps "first" out of "first half", and new bytes go after it.
        StagedFile partial(StagedFile::Resumable{stage, 5});
        expectNoSpace([&] { partial.write(QByteArray(9000, 'h')); });
        // The commit has to repeat the earlier error, or a partial download would take the
        // installer's place. The block ends before the files are read, so whatever the stage does
        // on destruction has already happened.
        expectNoSpace([&] { partial.commitAs(installer); });
    }
    // Only the start is compared, as some of the new bytes may have fitted behind it.
    EXPECT_TRUE(TempDir::readFile(stage).startsWith("first")) << "the kept bytes stay for the next attempt";
    EXPECT_EQ(TempDir::readFile(installer), QByteArray("an earlier installer"));
}

TEST(FullDisk, TheInstallRecordKeepsItsContentWhenASaveOrAnUpdateFails)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    SmallDisk disk;
    const QString path = disk.filePath(QStringLiteral("install-metadata.json"));
    InstallMetadata record;
    record.installerFilename = QStringLiteral("NexusInstallPackageWeb.exe");
    record.nspMSIName = QStringLiteral("NSPSetup_5.4.3.21.msi");
    // Saved while there is room, which gives both the bytes and the record that must survive the
    // failures.
    record.save(path);
    const QByteArray before = TempDir::readFile(path);
    disk.fill();

    InstallMetadata changed = record;
    changed.dlvInstalled = true;
    // Long enough that the new record can't fit in the space taken by the old one.
    changed.lastUpdatedISO8601 = QString(5000, QLatin1Char('9'));
    expectNoSpace([&] { changed.save(path); });
    // An update goes through reading, changing and saving, so it is tried separately from a plain
    // save.
    expectNoSpace([&] {
        InstallMetadata::update(path, [](InstallMetadata &r) { r.lastHaltechDataCheckISO8601 = QString(5000, 'x'); });
    });
    EXPECT_EQ(TempDir::readFile(path), before);
    // Loading as well as comparing bytes shows that the record is still usable and that neither
    // change leaked into it.
    EXPECT_EQ(InstallMetadata::load(path), record);
    EXPECT_EQ(disk.entries(), QStringList{QStringLiteral("install-metadata.json")});
}

// The owner's tag is written without a word to its caller (a lost tag only
// restarts the wineserver once more), but never emptied.
TEST(FullDisk, TheWineserverOwnerTagStaysWhenItCannotBeRewritten)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    SmallDisk disk;
    WineserverOwnership::writeOwnerTag(QStringLiteral("app-4242"), disk.path());
    disk.fill();
    // An exception here would fail the test, so the call also checks that the failure stays
    // silent.
    WineserverOwnership::writeOwnerTag(QStringLiteral("app-") + QString(5000, QLatin1Char('7')), disk.path());
    EXPECT_EQ(WineserverOwnership::readOwnerTag(disk.path()), QStringLiteral("app-4242"));
    EXPECT_EQ(disk.entries(), QStringList{WineserverOwnership::kOwnerFileName});
}

TEST(FullDisk, ADiagnosticsArchiveOnAFullTemporaryFolderFailsAndLeavesNothing)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    TempDir logs;
    logs.writeFile(QStringLiteral("app.log"), QByteArray(20000, 'a'));
    SmallDisk disk;
    const QByteArray previous = qgetenv("TMPDIR");
    // Sends temporary files to the small disk, while the logs being collected stay on another one
    // that has room.
    qputenv("TMPDIR", QFile::encodeName(disk.path()));
    disk.fill();
    LogStore store(logs.path());
    try {
        // The task is run to its end here, so its exception arrives inside this try block. The
        // long summary adds 9000 bytes to the 20000 of the log.
        testsupport::runTask(store.createDiagnosticsArchive(QString(9000, QLatin1Char('s'))));
        ADD_FAILURE() << "the archive cannot fit";
    } catch (const OrvaneError &error) {
        EXPECT_TRUE(error.logDescription().contains(QStringLiteral("No space left on device")))
            << error.logDescription().toStdString();
    }
    // Put back after either outcome, since the variable belongs to the whole process and later
    // tests would otherwise use this disk.
    qputenv("TMPDIR", previous);
    EXPECT_EQ(disk.entries(), QStringList{});
}

// QSettings wrote its file the way wifi-state.ini was written, and emptied it
// on a full disk. A full disk where the file lies, or a full temporary
// folder where the text is rendered: the change is refused with a warning,
// and the file and what reads it keep every setting.
TEST(FullDisk, SettingsKeepEveryValueWhenAChangeCannotBeWritten)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    // The first round fills the disk that holds the settings. The second keeps the settings on a
    // disk with room and fills only the temporary folder.
    for (const bool fileOnTheDisk : {true, false}) {
        SCOPED_TRACE(fileOnTheDisk ? "the settings' disk is full" : "the temporary folder is full");
        SmallDisk disk;
        TempDir elsewhere;
        const QString file = fileOnTheDisk ? disk.filePath(QStringLiteral("Orvane/Orvane.conf"))
                                           : elsewhere.filePath(QStringLiteral("Orvane/Orvane.conf"));
        const QByteArray previous = qgetenv("TMPDIR");
        if (!fileOnTheDisk)
            qputenv("TMPDIR", QFile::encodeName(disk.path()));
        {
            LinuxAppSettings settings(file);
            // Both values are stored before the disk is filled, so there is something to lose.
            ASSERT_TRUE(settings.setValue(AppSettingsKeys::kUpdatesOnlyOnPower, true));
            ASSERT_TRUE(settings.setValue(AppSettingsKeys::kBridgePort, 5000));
            const QByteArray before = TempDir::readFile(file);
            disk.fill();
            // Created after the successful changes, so that the two lines expected below belong to
            // the two refused ones.
            const WarningLog warnings;
            EXPECT_FALSE(settings.setValue(AppSettingsKeys::kWineRoot, QString(9000, QLatin1Char('w'))));
            // A removal makes the file shorter, but it still needs a complete new copy to be
            // written and so fails in the same way.
            EXPECT_FALSE(settings.remove(AppSettingsKeys::kBridgePort));
            EXPECT_EQ(warnings.lines().size(), 2) << warnings.lines().join(QLatin1Char('\n')).toStdString();
            // What is held in memory has to match the file: the refused value is not visible and
            // the refused removal has not taken effect.
            EXPECT_EQ(settings.value(AppSettingsKeys::kWineRoot), std::nullopt);
            EXPECT_EQ(settings.integerValue(AppSettingsKeys::kBridgePort), 5000);
            EXPECT_EQ(TempDir::readFile(file), before);
        }
        qputenv("TMPDIR", previous);
        // The first object is gone by now, so these values come from the file and not from
        // anything it had remembered. The false given as the default would show if the stored true
        // were lost.
        const LinuxAppSettings reopened(file);
        EXPECT_TRUE(reopened.boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, false));
        EXPECT_EQ(reopened.integerValue(AppSettingsKeys::kBridgePort), 5000);
        EXPECT_EQ(disk.entries().filter(QStringLiteral("Orvane.conf.")), QStringList{}) << "no staged copy is left";
    }
}
