// The installer extractor on the signed stand-ins, on copies with records
// forged into their unsigned bytes, and on hand-made footer tails.

#include "SignatureSurgery.h"
#include "support/FullDisk.h"
#include "support/SignedInstallerFixture.h"
#include "support/TempDir.h"

#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerExtractor.h"
#include "Setup/InstallerFile.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace fx = SignedInstallerFixture;
using ErrorKind = InstallerExtractorError::Kind;

namespace {

const QString kNSP = QStringLiteral("NSPSetup_5.4.3.21.msi");
const QString kUpdater = QStringLiteral("NexusUpdaterSetup_2.1.0.msi");
const QString kDLV = QStringLiteral("DLVSetup_1.9.7.msi");
// The eight bytes an OLE compound file, and so an MSI, starts with. Tests put them before any text
// to make a small file that passes the header check without being a real package.
const QByteArray kOLEMagic = QByteArray::fromHex("d0cf11e0a1b11ae1");

// Builds one footer record: payload size, payload offset and name length as 32-bit numbers, then
// the name in UTF-16 with no terminator. "a.ms" gives 12 + 8 = 20 bytes. Size comes before offset
// here, while InstallerEntry and entry() take the offset first.
QByteArray record(quint32 size, quint32 offset, const QString &name, int unitsOverride = -1)
{
    QByteArray bytes;
    auto put = [&bytes](quint32 v) {
        // Low byte first whatever the host's byte order: 500, or 0x1F4, becomes f4 01 00 00.
        for (int i = 0; i < 4; ++i)
            bytes.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(size);
    put(offset);
    // The length counts UTF-16 units, not bytes, so a reader has to double it to find the end of
    // the name.
    put(unitsOverride >= 0 ? static_cast<quint32>(unitsOverride) : static_cast<quint32>(name.size()));
    for (QChar ch : name) {
        bytes.append(static_cast<char>(ch.unicode() & 0xFF));
        bytes.append(static_cast<char>(ch.unicode() >> 8));
    }
    return bytes;
}

// Scans a tail as the last bytes of a file of the given size, with the whole file taken as signed,
// so that only the rules for records decide what is kept.
QList<InstallerEntry> scan(const QByteArray &tail, quint64 total)
{
    return InstallerExtractor::parseFooterEntries(tail, total, SignedRegions::whole(total));
}

QStringList fileNames(const QList<InstallerEntry> &entries)
{
    QStringList names;
    for (const InstallerEntry &e : entries)
        names << e.fileName;
    return names;
}

// Derives the leaf name with the extractor's own function, so the two name fields agree just as
// they do in scanned entries. The default range is for tests that look at names only.
InstallerEntry entry(const QString &name, quint64 offset = 100, quint64 size = 100)
{
    return {name, InstallerExtractor::leafFileName(name), offset, size};
}

// GoogleTest builds a new fixture for each test, so each gets an empty temporary folder that is
// deleted with it.
class InstallerExtractorTest : public ::testing::Test {
protected:
    // Neither level of this path exists at first. Tests rely on that to see whether the extractor
    // makes the folder, leaves it unmade or fails on the way; those that place files in it
    // beforehand create it themselves.
    QString extracted() const { return dir.filePath(QStringLiteral("downloads/extracted")); }
    QTemporaryDir dir;
};

} // namespace

// Both rounds use the same folder, so the second installer is unpacked over the packages of the
// first and must give the same result.
TEST_F(InstallerExtractorTest, UnpacksTheThreePackagesByteForByteInOrder)
{
    for (const QString &installer : {QStringLiteral("pe32-rsa-sha256.exe"), QStringLiteral("pe32plus-ec-sha384.exe")}) {
        SCOPED_TRACE(installer.toStdString());
        QStringList progress;
        const ExtractedMSIs msis = InstallerExtractor::extractRequiredMSIs(
            fx::path(installer), extracted(), [&progress](const QString &text) { progress << text; });

        EXPECT_EQ(progress, (QStringList{QStringLiteral("Extracting ") + kNSP + QStringLiteral("..."),
                                         QStringLiteral("Extracting ") + kUpdater + QStringLiteral("..."),
                                         QStringLiteral("Extracting ") + kDLV + QStringLiteral("...")}));
        // The returned paths are canonical, so a temporary folder reached through a symbolic link
        // would not match extracted() as text. Ask for this only after the extraction:
        // canonicalPath() is empty for a folder that does not exist.
        const QString folder = QDir(extracted()).canonicalPath();
        EXPECT_EQ(msis.nspMSI, folder + QLatin1Char('/') + kNSP);
        EXPECT_EQ(msis.updaterMSI, folder + QLatin1Char('/') + kUpdater);
        EXPECT_EQ(msis.dlvMSI, folder + QLatin1Char('/') + kDLV);
        for (const QString &name : {kNSP, kUpdater, kDLV})
            EXPECT_EQ(fx::readAll(folder + QLatin1Char('/') + name), fx::readAll(fx::path(QStringLiteral("msi/") + name)));

        // Opens the package with a separate tool, which shows that the copy is a readable
        // installer database and not merely equal bytes. The msiinfo program must be installed: if
        // it cannot start, waitForFinished() returns false and the test stops here.
        QProcess msiinfo;
        msiinfo.start(QStringLiteral("msiinfo"), {QStringLiteral("export"), msis.nspMSI, QStringLiteral("Property")});
        ASSERT_TRUE(msiinfo.waitForFinished(30000));
        EXPECT_EQ(msiinfo.exitCode(), 0);
        EXPECT_TRUE(msiinfo.readAllStandardOutput().contains("ProductVersion\t5.4.3.21"));

        // A later search of the folder must lead to the same three paths that the extraction
        // returned.
        EXPECT_EQ(InstallerExtractor::findExistingExtractedMSIs(extracted()), std::optional<ExtractedMSIs>(msis));
        // Staged copies have names that start with a dot, and QDir leaves such files out unless
        // QDir::Hidden is given. Without that flag this check would pass whatever was left behind.
        EXPECT_EQ(QDir(extracted()).entryList(QDir::Hidden | QDir::Files).filter(QRegularExpression("^\\.")),
                  QStringList{}) << "no staged copy is left";
    }
}

// Uses the overload that takes a path and works out the signed ranges from the file itself, over
// each valid signature layout of the fixture. A range computed too narrow would lose a package
// here.
TEST_F(InstallerExtractorTest, SigningLeavesEveryRecordAndPayloadInsideTheSignedBytes)
{
    for (const QString &installer : fx::validInstallers()) {
        SCOPED_TRACE(installer.toStdString());
        const QStringList expected = installer == QStringLiteral("without-nsp.exe")
            ? QStringList{kUpdater, kDLV}
            : QStringList{kNSP, kUpdater, kDLV};
        const QList<InstallerEntry> entries = InstallerExtractor::parseFooterEntries(fx::path(installer));
        // Other payloads may stand in the footer too, so only names with ".msi" are compared.
        // Joining them into one string checks the order as well and keeps a failure message
        // readable.
        EXPECT_EQ(fileNames(entries).filter(QStringLiteral(".msi")).join(QLatin1Char(' ')).toStdString(),
                  expected.join(QLatin1Char(' ')).toStdString());
        // The raw name keeps the folder stored in the record, while fileName is the part after the
        // last separator. This holds for each entry, not just for the packages.
        for (const InstallerEntry &e : entries)
            EXPECT_EQ(e.rawName, QStringLiteral("payload\\") + e.fileName);
    }
}

// Three files lie in the folder beforehand and meet different fates: the staged leftover goes, the
// package of the same name is overwritten, and the package with another version number in its name
// is left alone.
TEST_F(InstallerExtractorTest, AStaleStagedCopyAndAnOlderCopyAreReplaced)
{
    QDir().mkpath(extracted());
    // What an extraction that was killed half-way leaves beside the package.
    const QString stale = extracted() + QStringLiteral("/.") + kNSP + QStringLiteral(".a1B2c3");
    fx::writeAll(stale, "half of an old copy");
    // This copy has a valid header, so a check of the name and first bytes alone would take it for
    // the finished package. The extraction must write it anew all the same.
    fx::writeAll(extracted() + QLatin1Char('/') + kNSP, kOLEMagic + "an older package");
    fx::writeAll(extracted() + QStringLiteral("/NSPSetup_1.0.0.msi"), kOLEMagic + "another version stays");

    const ExtractedMSIs msis = InstallerExtractor::extractRequiredMSIs(fx::path(QStringLiteral("pe32-rsa-sha1.exe")),
                                                                       extracted());
    EXPECT_EQ(fx::readAll(msis.nspMSI), fx::readAll(fx::path(QStringLiteral("msi/") + kNSP)));
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(extracted() + QStringLiteral("/NSPSetup_1.0.0.msi")));
}

// New bytes go to a staged copy first, so running out of space must not touch the package already
// in place. The cause must arrive as a FileSystemError with the system's code, not as a fault of
// the installer.
TEST_F(InstallerExtractorTest, OnAFullDiskTheEarlierPackageStaysAndTheDisksErrorIsThrown)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    testsupport::SmallDisk disk;
    const QString folder = disk.filePath(QStringLiteral("extracted"));
    const QByteArray earlier = kOLEMagic + "an earlier package";
    // Must come before fill(): the folder and the earlier package need space of their own, and
    // afterwards only the extraction meets the full disk.
    TempDir::writeFileAt(folder + QLatin1Char('/') + kNSP, earlier);
    disk.fill();
    try {
        InstallerExtractor::extractRequiredMSIs(fx::path(QStringLiteral("pe32-rsa-sha256.exe")), folder);
        ADD_FAILURE() << "the extraction reported success on a full disk";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.code(), ENOSPC);
    }
    EXPECT_EQ(fx::readAll(folder + QLatin1Char('/') + kNSP), earlier);
    // The whole content of the disk is compared, so a partly written staged copy would show up
    // here as an extra entry.
    EXPECT_EQ(disk.entries(), (QStringList{QStringLiteral("extracted"), QStringLiteral("extracted/") + kNSP}));
}

TEST_F(InstallerExtractorTest, RecordsAndPayloadsInTheCertificateTableAreIgnored)
{
    // Forge an NSP record and payload after the signature, inside the
    // certificate table: the file still verifies, since the table is not
    // digested, but nothing of it may be installed.
    const QByteArray signedFile = fx::readAll(fx::path(QStringLiteral("without-nsp.exe")));
    const PELayout layout = SignatureSurgery::layoutOf(signedFile);
    const QByteArray pkcs7 = SignatureSurgery::signatureOf(signedFile);
    // The payload follows the table's 8-byte header and the signature, so the forged record points
    // at real OLE magic. Its place outside the signed bytes is then the one reason left to refuse
    // it.
    const quint64 payloadAt = layout.certTableOffset + 8 + static_cast<quint64>(pkcs7.size());
    // 8 + 56 = 64 bytes, well above the 16 a record must at least claim, so the size rule cannot
    // be what drops it.
    const QByteArray payload = kOLEMagic + QByteArray(56, 'E');
    const QByteArray forged = SignatureSurgery::withSignature(
        signedFile, pkcs7 + payload + record(static_cast<quint32>(payload.size()), static_cast<quint32>(payloadAt),
                                             QStringLiteral("NSPSetup_9.9.9.msi")));
    const QString path = dir.filePath(QStringLiteral("forged.exe"));
    fx::writeAll(path, forged);
    // The premise of the test: if the forged file failed verification, ignoring its record would
    // prove nothing about the signed ranges.
    ASSERT_NO_THROW(AuthenticodeVerifier::verifyHaltechInstaller(path, fx::trustSettings()));

    EXPECT_EQ(fileNames(InstallerExtractor::parseFooterEntries(path)), (QStringList{kUpdater, kDLV}));
    try {
        InstallerExtractor::extractRequiredMSIs(path, extracted());
        FAIL() << "a forged package was extracted";
    } catch (const InstallerExtractorError &e) {
        EXPECT_EQ(e.kind(), ErrorKind::missingRequiredEntry);
        EXPECT_EQ(e.userMessage(), QStringLiteral("Could not find the expected NSPSetup installer package inside the "
                                                  "Haltech download (found: NexusUpdaterSetup_2.1.0.msi, "
                                                  "DLVSetup_1.9.7.msi). Haltech may have changed their installer "
                                                  "layout; check for an Orvane update."));
    }
    EXPECT_FALSE(QFile::exists(extracted()));  // nothing written before every package is found

    // A file without any signature offers no signed bytes at all.
    EXPECT_TRUE(InstallerExtractor::parseFooterEntries(fx::path(QStringLiteral("unsigned.exe"))).isEmpty());
}

// Each rejected record breaks a rule and sits between two good ones. Finding the last record shows
// that a rejection does not end the scan. The three leading zero bytes put the first record at an
// odd position, so a scan in steps of four would miss it.
TEST(InstallerFooterScan, RecordRulesOfTheTail)
{
    // The file size sets the limit for payloads: a record at 500 with 9,600 bytes would end at
    // 10,100 and is dropped.
    const quint64 total = 10'000;
    QByteArray tail = QByteArray(3, '\0') + record(500, 1000, QStringLiteral("C:\\pkgs\\NSPSetup_1.2.msi"))
        + record(15, 2000, QStringLiteral("NSPSetup.msi"))                  // too small
        + record(500, 3000, QStringLiteral("abc"))                          // name too short
        + record(500, 3000, QString(261, QLatin1Char('a')))                 // name too long
        + record(500, 1000, QStringLiteral("Duplicate.msi"))                // offset already taken
        + record(500, 4000, QStringLiteral("no_full_stop"))                 // no "."
        + record(500, 5000, QStringLiteral("pkgs/"))                        // no leaf... and no "."
        + record(9'600, 500, QStringLiteral("TooLong.msi"))                 // runs past the file
        + record(500, 6000, QStringLiteral("DLVSetup.msi"));
    const QList<InstallerEntry> entries = scan(tail, total);
    // Of two records with the same offset the first one wins, so the entry at 1000 keeps its
    // NSPSetup name and "Duplicate.msi" is gone.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0], (InstallerEntry{QStringLiteral("C:\\pkgs\\NSPSetup_1.2.msi"), QStringLiteral("NSPSetup_1.2.msi"),
                                          1000, 500}));
    EXPECT_EQ(entries[1].fileName, QStringLiteral("DLVSetup.msi"));
    // Fifteen bytes cannot hold a record: 12 bytes of numbers and the shortest name of four units
    // need 20.
    EXPECT_TRUE(scan(QByteArray(15, 'x'), total).isEmpty());

    // Only records and payloads wholly inside signed ranges count.
    const QByteArray one = record(500, 1000, QStringLiteral("NSPSetup.msi"));
    // The record is 12 + 24 = 36 bytes long and so starts at 9,964. The first gap, 1,200 to 1,300,
    // cuts into the payload at 1,000 to 1,500; the second, 9,968 to 9,984, cuts into the record.
    // The third, 5,000 to 5,100, touches neither, which shows that the place of the gap matters
    // and not its presence.
    const quint64 tailStart = total - static_cast<quint64>(one.size());
    SignedRegions payloadUnsigned = SignedRegions::of({88, 152, 1200, 100, total});
    EXPECT_TRUE(InstallerExtractor::parseFooterEntries(one, total, payloadUnsigned).isEmpty());
    SignedRegions recordUnsigned = SignedRegions::of({88, 152, tailStart + 4, 16, total});
    EXPECT_TRUE(InstallerExtractor::parseFooterEntries(one, total, recordUnsigned).isEmpty());
    SignedRegions bothSigned = SignedRegions::of({88, 152, 5000, 100, total});
    EXPECT_EQ(InstallerExtractor::parseFooterEntries(one, total, bothSigned).size(), 1);
}

TEST(InstallerFooterScan, AFullTailOfMinimalRecordsIsScannedInOnePass)
{
    // 2 MiB of back-to-back 20-byte records, each with an offset of its own:
    // the most records a tail can hold, each checked against all before it.
    const qsizetype tailBytes = 2 * 1024 * 1024;
    // Rounds down to 104,857 records, which fill 2,097,140 of the 2,097,152 bytes.
    const qsizetype count = tailBytes / 20;
    const quint64 total = 1'000'000'000;
    QByteArray tail;
    tail.reserve(tailBytes);
    // Sizes and names are the smallest accepted, 16 bytes and four units. Offsets rise by 16, so
    // none repeats, and the last payload ends at 1,677,728, far inside the file.
    for (qsizetype i = 0; i < count; ++i)
        tail += record(16, static_cast<quint32>(16 * (i + 1)), QStringLiteral("a.ms"));
    ASSERT_EQ(tail.size(), count * 20);

    QElapsedTimer clock;
    clock.start();
    const QList<InstallerEntry> entries = scan(tail, total);
    const qint64 elapsedMs = clock.elapsed();

    EXPECT_EQ(entries.size(), count);
    // Comparing each offset with all earlier ones would take about 5.5 billion steps and could not
    // keep this limit. The duplicate check needs a lookup whose cost does not grow with the number
    // of entries.
    EXPECT_LT(elapsedMs, 500) << "the scan took " << elapsedMs << " ms";
}

// A name that starts with the prefix beats one that merely contains it, even when the latter comes
// first in the list. Case is ignored for prefix and extension, and a file that is no .msi never
// counts.
TEST(InstallerFooterScan, ChoosingAPackage)
{
    const QList<InstallerEntry> entries = {entry(QStringLiteral("Setup_NSPSetup.msi")),
                                           entry(QStringLiteral("nspsetup-x64.MSI"), 300),
                                           entry(QStringLiteral("NSPSetup.exe"), 500)};
    EXPECT_EQ(InstallerExtractor::findMSIEntry(entries, QStringLiteral("NSPSetup")).fileName,
              QStringLiteral("nspsetup-x64.MSI"));
    // With only the first entry left, the name that contains the prefix is accepted as the second
    // choice.
    EXPECT_EQ(InstallerExtractor::findMSIEntry(entries.mid(0, 1), QStringLiteral("NSPSetup")).fileName,
              QStringLiteral("Setup_NSPSetup.msi"));
    try {
        // The .exe matches the prefix but not the extension. It is also kept out of the list of
        // packages found, so the message says "none".
        InstallerExtractor::findMSIEntry({entry(QStringLiteral("NSPSetup.exe"))}, QStringLiteral("NSPSetup"));
        FAIL();
    } catch (const InstallerExtractorError &e) {
        EXPECT_EQ(e.prefix(), QStringLiteral("NSPSetup"));
        EXPECT_TRUE(e.foundMSIs().isEmpty());
        EXPECT_TRUE(e.userMessage().contains(QStringLiteral("(found: none)")));
    }
    // Both kinds of slash separate, and those at the end are dropped before the leaf is taken. A
    // name made of separators alone has an empty leaf.
    EXPECT_EQ(InstallerExtractor::leafFileName(QStringLiteral("a/b\\")), QStringLiteral("b"));
    EXPECT_EQ(InstallerExtractor::leafFileName(QStringLiteral("\\/")), QString());
    // 0x7F is a control character, and one such unit rejects the whole name instead of being
    // skipped. The length is passed because the literal contains zero bytes.
    EXPECT_EQ(InstallerExtractor::decodePrintableUTF16LE(QByteArray("A\0\x7f\0", 4)), std::nullopt);
}

// Goes through the faults in the order an extraction can meet them: file size, missing record,
// payload header, then the copying of the payload.
TEST_F(InstallerExtractorTest, SizeAndPayloadFaults)
{
    const QString small = dir.filePath(QStringLiteral("small.exe"));
    fx::writeAll(small, QByteArray(64, 'x'));
    try {
        InstallerExtractor::extractRequiredMSIs(small, extracted());
        FAIL();
    } catch (const InstallerExtractorError &e) {
        EXPECT_EQ(e.kind(), ErrorKind::fileTooSmall);
        EXPECT_EQ(e.userMessage(), QStringLiteral("Installer file is too small or empty."));
    }
    // One byte more passes the size check, so the limit lies exactly between 64 and 65. The search
    // for packages then fails at NSPSetup, the first one looked for.
    fx::writeAll(small, QByteArray(65, 'x'));
    try {
        InstallerExtractor::extractRequiredMSIs(small, extracted());
        FAIL();
    } catch (const InstallerExtractorError &e) {
        EXPECT_EQ(e.kind(), ErrorKind::missingRequiredEntry);
        EXPECT_EQ(e.prefix(), QStringLiteral("NSPSetup"));
    }

    // A payload that is no MSI, one that starts past the end, one cut short.
    const QString installer = fx::path(QStringLiteral("pe32-rsa-sha256.exe"));
    const quint64 size = InstallerFiles::sizeAttribute(installer);
    InstallerReadFile file(installer);
    QDir().mkpath(extracted());
    struct Case {
        InstallerEntry entry;
        ErrorKind kind;
        QString message;
    };
    // Offset 0 is the program's own header, hence the "MZ" bytes 4d5a in the message. At size - 4
    // just four bytes remain, too few for the eight of the header.
    const Case cases[] = {
        {entry(QStringLiteral("NSPSetup.msi"), 0, 4096), ErrorKind::invalidOLEMagic,
         QStringLiteral("NSPSetup.msi does not start with a valid Windows installer header (got 4d5a900003000000).")},
        {entry(QStringLiteral("NSPSetup.msi"), size - 4, 64), ErrorKind::readFailure,
         QStringLiteral("Failed reading installer payload: Unexpected EOF reading NSPSetup.msi.")},
    };
    for (const Case &c : cases) {
        try {
            // Called directly, since the footer scan would already drop an entry that runs past
            // the end of the file.
            InstallerExtractor::extractAndValidateMSI(c.entry, file, extracted());
            ADD_FAILURE();
        } catch (const InstallerExtractorError &e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.userMessage(), c.message);
        }
    }
    const QList<InstallerEntry> entries = InstallerExtractor::parseFooterEntries(installer);
    InstallerEntry cut = entries[0];
    // The offset is the real one, so the header check passes. The size asks for 1,000 bytes more
    // than the file has left, so the fault appears only while copying, when a staged copy may
    // already exist.
    cut.size = size - cut.offset + 1000;
    try {
        InstallerExtractor::extractAndValidateMSI(cut, file, extracted());
        ADD_FAILURE();
    } catch (const InstallerExtractorError &e) {
        EXPECT_EQ(e.detail(), QStringLiteral("Truncated read while extracting ") + kNSP + QStringLiteral("."));
    }
    // Neither the broken copy nor the package is there.
    EXPECT_EQ(QDir(extracted()).entryList(QDir::Hidden | QDir::Files), QStringList{});
}

// "downloads" is a plain file here, so "downloads/extracted" cannot be created.
TEST_F(InstallerExtractorTest, AFolderThatCannotBeMadeIsTheSystemsError)
{
    const QString blocker = dir.filePath(QStringLiteral("downloads"));
    fx::writeAll(blocker, "a file where the folder belongs");
    try {
        InstallerExtractor::extractRequiredMSIs(fx::path(QStringLiteral("pe32-rsa-sha256.exe")), extracted());
        FAIL();
    } catch (const FileSystemError &e) {
        // The system's code and its own wording must reach the user, and the file in the way must
        // be neither removed nor replaced.
        EXPECT_EQ(e.code(), ENOTDIR);
        EXPECT_TRUE(e.userMessage().endsWith(QString::fromLocal8Bit(std::strerror(ENOTDIR))))
            << e.userMessage().toStdString();
    }
    EXPECT_TRUE(QFileInfo(blocker).isFile());
}

// The search ignores case in names but also reads the start of each file. NSPSetup.msi fits by
// name and is passed over for its "MZ" start, so nspsetup_old.msi is taken. The result is all or
// nothing: two packages out of three give no value.
TEST_F(InstallerExtractorTest, EarlierPackagesAreFoundByNameAndSignature)
{
    const QString folder = extracted();
    QDir().mkpath(folder);
    fx::writeAll(folder + QStringLiteral("/NSPSetup.msi"), QByteArray("MZ not an msi"));
    fx::writeAll(folder + QStringLiteral("/nspsetup_old.msi"), kOLEMagic + "x");
    fx::writeAll(folder + QStringLiteral("/NexusUpdaterSetup.MSI"), kOLEMagic + "x");
    EXPECT_EQ(InstallerExtractor::findExistingExtractedMSIs(folder), std::nullopt);  // no viewer yet

    fx::writeAll(folder + QStringLiteral("/DLVSetup_2.msi"), kOLEMagic + "x");
    const std::optional<ExtractedMSIs> found = InstallerExtractor::findExistingExtractedMSIs(folder);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->nspMSI.endsWith(QStringLiteral("/nspsetup_old.msi")));
    EXPECT_TRUE(found->updaterMSI.endsWith(QStringLiteral("/NexusUpdaterSetup.MSI")));
    // A folder that does not exist counts as nothing found, not as an error.
    EXPECT_EQ(InstallerExtractor::findExistingExtractedMSIs(dir.filePath(QStringLiteral("absent"))), std::nullopt);
}

TEST_F(InstallerExtractorTest, TheAsyncFormReportsProgressAndReturnsThePackages)
{
    QStringList progress;
    // waitFor() runs the event loop until the task is done, so the callback's reference to the
    // local list stays valid for as long as it can be called.
    const ExtractedMSIs msis = QCoro::waitFor(InstallerExtractor::extractRequiredMSIsAsync(
        fx::path(QStringLiteral("pe32plus-rsa-sha512.exe")), extracted(),
        [&progress](const QString &text) { progress << text; }));
    EXPECT_EQ(progress.size(), 3);
    EXPECT_TRUE(QFile::exists(msis.dlvMSI));
}
