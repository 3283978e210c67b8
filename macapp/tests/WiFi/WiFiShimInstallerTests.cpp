/*
 * Checks the installer that puts two libraries, the Wi-Fi shim and a forwarder made from Wine's
 * own IP Helper, into both NSP's folder and syswow64. Each test prepares a temporary workspace,
 * runs ensureInstalled() and then compares file contents, inode numbers, folder listings and the
 * success lines in the log. The shim takes over the system library's name, so the tests follow
 * closely what happens to the library already there: it is backed up once, and it stays in place
 * when an installation fails. Failures are provoked with unreadable sources, read-only folders and
 * a full disk.
 */
#include "WiFi/WiFiShimInstaller.h"

#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "support/FullDisk.h"
#include "support/ReadOnlyFolder.h"
#include "support/RunTask.h"
#include "support/TempDir.h"
#include "support/TestEnginePackage.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

namespace {

using Component = TestEnginePackage::Component;

const QString kSuccessLine =
    QStringLiteral("Installed Wi-Fi network shim (iphlpapi.dll + iphlpwine.dll) into NSP folder and syswow64.");
const QByteArray kWorkspaceOwnLibrary = QByteArrayLiteral("MZ the workspace's own iphlpapi stand-in");

QByteArray debianBuiltin()
{
    return TempDir::readFile(WiFiShimInstaller::defaultWineBuiltinIPHelper());
}

// Serves as evidence of a write: a file that is replaced by a new one gets another inode number
// even when the bytes are equal. Returns 0 when the file cannot be examined.
quint64 inodeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// A workspace with NSP's folder and syswow64 (holding a library of its own),
// the package beside it, and Debian's builtin IP Helper as the source of the
// forwarder unless a test names another.
class WiFiShimInstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without Wine's library there is nothing to make a forwarder from. Skipping in SetUp also
        // keeps the test body from running.
        if (debianBuiltin().isEmpty())
            GTEST_SKIP() << "Debian's i386 Wine IP Helper is not installed";
        // Must exist before the first call of installer(), which hands it on, and that call comes
        // on the next line.
        logStore = std::make_shared<LogStore>(package.config().logsDirectory());
        QDir().mkpath(installer().nspDirectory());
        QDir().mkpath(installer().syswow64Directory());
        write(syswow64(WiFiShimInstaller::kShimFileName), kWorkspaceOwnLibrary);
    }

    // Builds a new installer on every call, so nothing it might remember carries over between two
    // steps, and a changed builtinPath takes effect with the next call. An empty builtinPath
    // selects the default library.
    WiFiShimInstaller installer() const
    {
        return builtinPath.isEmpty() ? WiFiShimInstaller(package.config(), logStore)
                                     : WiFiShimInstaller(package.config(), logStore, builtinPath);
    }
    QString nsp(const QString &name) const { return installer().nspDirectory() + QLatin1Char('/') + name; }
    QString syswow64(const QString &name) const { return installer().syswow64Directory() + QLatin1Char('/') + name; }
    // The order matters to callers. The shim's place in syswow64 comes last because SetUp puts the
    // workspace's own library there, and MissingSourcesCountAsCurrentAndInstallNothing leaves out
    // that last entry.
    QStringList installedFiles() const
    {
        return {nsp(WiFiShimInstaller::kForwarderFileName), syswow64(WiFiShimInstaller::kForwarderFileName),
                nsp(WiFiShimInstaller::kShimFileName), syswow64(WiFiShimInstaller::kShimFileName)};
    }
    // An ASSERT that fails in here leaves just this helper. The test is marked as failed but goes
    // on.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    // True means that files were installed by this call. False means that nothing was written,
    // which is not the same as being up to date. Errors arrive as FileSystemError.
    bool ensureInstalled() const { return testsupport::runTask(installer().ensureInstalled(QStringLiteral("app.log"))); }
    int successLines() const
    {
        return int(TempDir::readFile(package.config().logsDirectory() + QStringLiteral("/app.log"))
                       .count(kSuccessLine.toUtf8()));
    }
    QByteArray shim() const { return TempDir::readFile(package.path(Component::wifiShim)); }
    // Includes hidden entries, so a staged file with a leading dot would be seen too. Sorting by
    // name lets the listings be compared directly.
    QStringList folderEntries(const QString &folder) const
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

    TestEnginePackage package;
    std::shared_ptr<LogStore> logStore;
    QString builtinPath;
};

TEST_F(WiFiShimInstallerTest, ForwarderDiffersFromDebiansBuiltinOnlyInTheClearedMarker)
{
    const QByteArray builtin = debianBuiltin();
    ASSERT_EQ(builtin.mid(64, 16), QByteArrayLiteral("Wine builtin DLL"));

    const QByteArray forwarder = WiFiShimInstaller::makeNativeForwarderBytes(builtin);
    ASSERT_EQ(forwarder.size(), builtin.size());
    // Collects every offset that differs, so a change anywhere else in the library would be
    // noticed. The marker has 16 bytes and starts at 64, so exactly the offsets 64 to 79 are
    // expected.
    QList<qsizetype> changed;
    for (qsizetype i = 0; i < builtin.size(); ++i) {
        if (forwarder[i] != builtin[i])
            changed.append(i);
    }
    QList<qsizetype> marker;
    for (qsizetype i = 64; i < 80; ++i)
        marker.append(i);
    EXPECT_EQ(changed, marker);
    EXPECT_EQ(forwarder.mid(64, 16), QByteArray(16, '\0'));
}

// Needs neither a workspace nor Wine and therefore does without the fixture, whose SetUp would
// skip it where Wine is missing.
TEST(WiFiShimForwarder, LibrariesWithoutTheMarkerAtItsPlaceStayAsTheyAre)
{
    const QByteArray marker = WiFiShimInstaller::wineBuiltinMarker();
    ASSERT_EQ(marker, QByteArrayLiteral("Wine builtin DLL"));
    const QByteArray head(64, 'x');
    // Near misses that must come back unchanged. 64 + 15 = 79 bytes is one too short to hold the
    // marker, one extra byte moves it to offset 65, and a lower-case "dll" is a different text.
    const QList<std::pair<const char *, QByteArray>> unchanged = {
        {"empty", QByteArray()},
        {"one byte short of the marker", head + marker.left(15)},
        {"marker one byte late", head + "x" + marker},
        {"another text at offset 64", head + "Wine builtin dll" + "tail"},
    };
    for (const auto &[story, bytes] : unchanged) {
        SCOPED_TRACE(story);
        EXPECT_EQ(WiFiShimInstaller::makeNativeForwarderBytes(bytes), bytes);
    }
    EXPECT_EQ(WiFiShimInstaller::makeNativeForwarderBytes(head + marker), head + QByteArray(16, '\0'))
        << "exactly 80 bytes";
}

TEST_F(WiFiShimInstallerTest, InstallsShimAndForwarderTwiceAndBacksUpTheOwnLibraryOnce)
{
    EXPECT_FALSE(installer().isUpToDate());
    EXPECT_TRUE(ensureInstalled());

    const QByteArray forwarder = WiFiShimInstaller::makeNativeForwarderBytes(debianBuiltin());
    EXPECT_EQ(TempDir::readFile(nsp(WiFiShimInstaller::kShimFileName)), shim());
    EXPECT_EQ(TempDir::readFile(syswow64(WiFiShimInstaller::kShimFileName)), shim());
    EXPECT_EQ(TempDir::readFile(nsp(WiFiShimInstaller::kForwarderFileName)), forwarder);
    EXPECT_EQ(TempDir::readFile(syswow64(WiFiShimInstaller::kForwarderFileName)), forwarder);
    EXPECT_EQ(TempDir::readFile(syswow64(WiFiShimInstaller::kBackupFileName)), kWorkspaceOwnLibrary);
    EXPECT_EQ(successLines(), 1);
    EXPECT_TRUE(installer().isUpToDate());

    // Current: nothing written, nothing logged.
    const quint64 before = inodeOf(nsp(WiFiShimInstaller::kShimFileName));
    // False together with an unchanged inode shows that the second call left the shim alone and
    // did not rewrite it with equal bytes.
    EXPECT_FALSE(ensureInstalled());
    EXPECT_EQ(inodeOf(nsp(WiFiShimInstaller::kShimFileName)), before);
    EXPECT_EQ(successLines(), 1);

    // Something else took the system name: reinstalled, the first backup kept.
    write(syswow64(WiFiShimInstaller::kShimFileName), QByteArrayLiteral("MZ another library"));
    EXPECT_FALSE(installer().isUpToDate());
    EXPECT_TRUE(ensureInstalled());
    EXPECT_EQ(TempDir::readFile(syswow64(WiFiShimInstaller::kShimFileName)), shim());
    // The backup must still hold the workspace's first library. Overwriting it with the intruding
    // one would lose the original for good.
    EXPECT_EQ(TempDir::readFile(syswow64(WiFiShimInstaller::kBackupFileName)), kWorkspaceOwnLibrary);
    EXPECT_EQ(successLines(), 2);
    // Only the four files and the backup: nothing staged is left behind.
    EXPECT_EQ(folderEntries(installer().syswow64Directory()),
              (QStringList{QStringLiteral("iphlpapi.dll"), QStringLiteral("iphlpapi.dll.cvn-orig"),
                           QStringLiteral("iphlpwine.dll")}));
}

TEST_F(WiFiShimInstallerTest, NoBackupOfALibraryThatAlreadyIsTheShim)
{
    // The other three files are missing, so an installation still takes place. A backup made now
    // would store the shim itself under the name meant for the workspace's own library.
    write(syswow64(WiFiShimInstaller::kShimFileName), shim());
    EXPECT_TRUE(ensureInstalled());
    EXPECT_FALSE(QFileInfo::exists(syswow64(WiFiShimInstaller::kBackupFileName)));
}

TEST_F(WiFiShimInstallerTest, AnUpdatedWineBuiltinMakesItOutdatedAndAllFourAreRewritten)
{
    // A copy that the test can change, as the system's own library must not be touched.
    builtinPath = package.root() + QStringLiteral("/wine-iphlpapi.dll");
    write(builtinPath, debianBuiltin());
    ASSERT_TRUE(ensureInstalled());
    ASSERT_TRUE(installer().isUpToDate());

    QByteArray newer = debianBuiltin();
    // Changes one byte and keeps the size, well behind the marker. The installer can therefore
    // notice the update just by looking at the contents.
    newer[newer.size() - 1] = char(newer.back() ^ 0x5a);
    write(builtinPath, newer);
    EXPECT_FALSE(installer().isUpToDate());

    QList<quint64> before;
    for (const QString &file : installedFiles())
        before.append(inodeOf(file));
    EXPECT_TRUE(ensureInstalled());
    // Includes the two copies of the shim, whose bytes did not change: one outdated file makes the
    // installer replace the whole set.
    for (int i = 0; i < installedFiles().size(); ++i)
        EXPECT_NE(inodeOf(installedFiles()[i]), before[i]) << installedFiles()[i].toStdString();
    EXPECT_EQ(TempDir::readFile(nsp(WiFiShimInstaller::kForwarderFileName)),
              WiFiShimInstaller::makeNativeForwarderBytes(newer));
    EXPECT_TRUE(installer().isUpToDate());
}

TEST_F(WiFiShimInstallerTest, LinksInTheTargetsPlaceAreReplacedAndWhatTheyPointToIsLeftAlone)
{
    // The workspace's library as a link to a file outside the workspace.
    TempDir outside;
    const QString library = outside.writeFile(QStringLiteral("iphlpapi.dll"), kWorkspaceOwnLibrary);
    // QFile::link does not replace an existing file, so the library written by SetUp has to go
    // first.
    QFile::remove(syswow64(WiFiShimInstaller::kShimFileName));
    ASSERT_TRUE(QFile::link(library, syswow64(WiFiShimInstaller::kShimFileName)));
    ASSERT_TRUE(QFile::link(library, nsp(WiFiShimInstaller::kForwarderFileName)));

    EXPECT_TRUE(ensureInstalled());
    EXPECT_TRUE(installer().isUpToDate());
    // Writing through the link would have put the shim into this file outside the workspace. The
    // link itself has to be replaced.
    EXPECT_EQ(TempDir::readFile(library), kWorkspaceOwnLibrary);
    for (const QString &file : installedFiles())
        EXPECT_FALSE(QFileInfo(file).isSymLink()) << file.toStdString();
    EXPECT_EQ(TempDir::readFile(syswow64(WiFiShimInstaller::kShimFileName)), shim());
    EXPECT_EQ(TempDir::readFile(syswow64(WiFiShimInstaller::kBackupFileName)), kWorkspaceOwnLibrary);
}

TEST_F(WiFiShimInstallerTest, MissingSourcesCountAsCurrentAndInstallNothing)
{
    builtinPath = package.root() + QStringLiteral("/no-such-iphlpapi.dll");
    EXPECT_FALSE(installer().isSourceAvailable());
    // Without a source there is nothing that could be installed, so the state counts as current
    // instead of asking for an installation that cannot happen.
    EXPECT_TRUE(installer().isUpToDate());
    EXPECT_FALSE(ensureInstalled());

    // Returns to the default Wine library, so that in this second half the package's shim is the
    // one source that is missing.
    builtinPath.clear();
    QFile::remove(package.path(Component::wifiShim));
    EXPECT_TRUE(installer().isUpToDate());
    EXPECT_FALSE(ensureInstalled());
    for (const QString &file : installedFiles().mid(0, 3))
        EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
    EXPECT_EQ(successLines(), 0);
}

TEST_F(WiFiShimInstallerTest, WithoutNSPInstalledItIsOutdatedButNothingIsWritten)
{
    QDir(installer().nspDirectory()).removeRecursively();
    // Outdated and yet not installed: with NSP's folder gone, ensureInstalled() returns false and
    // leaves syswow64 alone as well, so no half of the set appears.
    EXPECT_FALSE(installer().isUpToDate());
    EXPECT_FALSE(ensureInstalled());
    EXPECT_FALSE(QFileInfo::exists(syswow64(WiFiShimInstaller::kForwarderFileName)));
    EXPECT_EQ(successLines(), 0);
}

TEST_F(WiFiShimInstallerTest, ASourceThatCannotBeReadFailsBeforeTheWorkspaceIsTouched)
{
    const QString source = package.path(Component::wifiShim);
    QFile::remove(source);
    // A folder at the source's path passes a check for existence but cannot be read as a file.
    // This reaches the read error instead of the missing-source case.
    QDir().mkpath(source); // present, but no file to read
    EXPECT_FALSE(installer().isUpToDate());
    EXPECT_THROW(ensureInstalled(), FileSystemError);
    EXPECT_EQ(folderEntries(installer().syswow64Directory()), QStringList{QStringLiteral("iphlpapi.dll")});
    EXPECT_EQ(folderEntries(installer().nspDirectory()), QStringList());
}

TEST_F(WiFiShimInstallerTest, AReadOnlyFolderFailsWithoutAHalfInstalledShim)
{
    // The set spans two folders, so a failure in either one must leave both as they were. The
    // second round starts from the state of the first, which works because the first changed
    // nothing.
    for (const bool syswow64ReadOnly : {true, false}) {
        SCOPED_TRACE(syswow64ReadOnly ? "syswow64 read-only" : "NSP folder read-only");
        const QString folder = syswow64ReadOnly ? installer().syswow64Directory() : installer().nspDirectory();
        const QStringList nspBefore = folderEntries(installer().nspDirectory());
        const QStringList syswow64Before = folderEntries(installer().syswow64Directory());
        {
            // Keeps the folder read-only until the end of this block. Some users, root for one,
            // can write regardless of the permissions, hence the skip.
            const ReadOnlyFolder readOnly(folder);
            if (readOnly.writable())
                GTEST_SKIP() << "cannot make a folder read-only here";
            EXPECT_THROW(ensureInstalled(), FileSystemError);
        }
        // Neither folder gained a file, staged or final, and the workspace's
        // own library is untouched.
        EXPECT_EQ(folderEntries(installer().nspDirectory()), nspBefore);
        EXPECT_EQ(folderEntries(installer().syswow64Directory()), syswow64Before);
        EXPECT_EQ(TempDir::readFile(syswow64(WiFiShimInstaller::kShimFileName)), kWorkspaceOwnLibrary);
        EXPECT_FALSE(installer().isUpToDate());
        EXPECT_EQ(successLines(), 0);
    }

    // Writable again, the next call installs everything.
    EXPECT_TRUE(ensureInstalled());
    EXPECT_TRUE(installer().isUpToDate());
}

TEST_F(WiFiShimInstallerTest, OnAFullDiskTheInstalledFilesStayAndTheDisksErrorIsThrown)
{
    ORVANE_RUN_INSIDE_PRIVATE_MOUNTS();
    // The workspace's drive on a small disk, holding an older shim.
    testsupport::SmallDisk disk(1 << 20);
    const QString driveC = package.config().prefixDirectory() + QStringLiteral("/drive_c");
    // SetUp created drive_c as a real folder, and the link needs that name free. The four old
    // files are then written through the link, before the disk is filled.
    ASSERT_TRUE(QDir(driveC).removeRecursively());
    ASSERT_TRUE(QFile::link(disk.path(), driveC));
    for (const QString &path : installedFiles())
        TempDir::writeFileAt(path, "an older shim");
    disk.fill();

    try {
        ensureInstalled();
        ADD_FAILURE() << "the installation reported success on a full disk";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.code(), ENOSPC);
    }
    for (const QString &path : installedFiles())
        EXPECT_EQ(TempDir::readFile(path), QByteArray("an older shim")) << path.toStdString();
    // The older files alone remain, with no staged file and, in syswow64, no backup. The shim's
    // name is listed first because "iphlpapi" sorts before "iphlpwine".
    EXPECT_EQ(folderEntries(installer().nspDirectory()),
              (QStringList{WiFiShimInstaller::kShimFileName, WiFiShimInstaller::kForwarderFileName}));
    EXPECT_EQ(folderEntries(installer().syswow64Directory()),
              (QStringList{WiFiShimInstaller::kShimFileName, WiFiShimInstaller::kForwarderFileName}));
    EXPECT_EQ(successLines(), 0);
}

} // namespace
