/*
 * Checks private folders and the staged writes that replace a file in one step. A staged write
 * puts its bytes in a hidden temporary beside the target and moves it over the target on commit.
 * Starting one also clears away temporaries that earlier writers of the same target abandoned, so
 * the tests surround a target with near misses and with a writer still at work, then compare the
 * complete folder listing.
 */
#include "Foundation/FileOperations.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList entries(const QString &folder)
{
    // Hidden is needed because the temporaries begin with a dot, and System brings in entries such
    // as broken links that would otherwise go unseen.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace

TEST(FileOperationsTest, PrivateFoldersAreUnpredictableAndOnlyForThisUser)
{
    TempDir dir;
    const QString first = makePrivateDirectory(dir.path(), QStringLiteral("Orvane-Diagnostics-x-"));
    const QString second = makePrivateDirectory(dir.path(), QStringLiteral("Orvane-Diagnostics-x-"));
    EXPECT_NE(first, second);
    EXPECT_TRUE(QFileInfo(first).fileName().startsWith(QLatin1String("Orvane-Diagnostics-x-")));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &info), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so any of those
    // would fail the comparison as well.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// What a host that died while writing FTD2XX.dll leaves beside it, and what
// stands there that is not its own.
TEST(FileOperationsTest, AStagedWriteRemovesOnlyTheAbandonedTemporariesOfItsTarget)
{
    TempDir dir;
    const QString folder = dir.makeDir(QStringLiteral("nsp"));
    dir.writeFile(QStringLiteral("nsp/FTD2XX.dll"), "old shim");
    const QString victim = dir.writeFile(QStringLiteral("victim.dll"), "not ours");

    // These two are to be removed: a dot, the target's name, another dot and exactly six letters
    // or digits.
    dir.writeFile(QStringLiteral("nsp/.FTD2XX.dll.a1B2c3"), "half a shim");
    dir.writeFile(QStringLiteral("nsp/.FTD2XX.dll.Zz09Yx"), "half a shim");
    ASSERT_TRUE(QFile::link(victim, dir.filePath(QStringLiteral("nsp/.FTD2XX.dll.LnK123"))));
    const QStringList kept = {
        QStringLiteral(".FTD2XX.dll.LnK123"), // a link: neither it nor its target is ours
        QStringLiteral(".FTD2XX.dll.short"),  // not the naming of a temporary
        QStringLiteral(".FTD2XX.dll.a1B2c3d"),
        QStringLiteral(".FTD2XX.dll.a1-2c3"),
        QStringLiteral(".iphlpapi.dll.a1B2c3"), // another target's
        QStringLiteral("FTD2XX.dll.a1B2c3"),
    };
    // The first name is the link made above. Writing to it would go through to victim.dll and
    // overwrite it.
    for (const QString &name : kept.mid(1))
        dir.writeFile(QStringLiteral("nsp/") + name, "someone's");
    QStringList expected = kept;
    // Only root may give a file to another user, so this case is left out in an ordinary run.
    if (::geteuid() == 0) {
        // Another user's file of our naming is theirs to remove.
        const QString foreign = dir.writeFile(QStringLiteral("nsp/.FTD2XX.dll.0ther5"), "another user's");
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        expected.append(QStringLiteral(".FTD2XX.dll.0ther5"));
    }
    expected.append(QStringLiteral("FTD2XX.dll"));
    expected.sort();

    writeFileAtomically(joinPath(folder, QStringLiteral("FTD2XX.dll")), "new shim");

    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(TempDir::readFile(joinPath(folder, QStringLiteral("FTD2XX.dll"))), QByteArray("new shim"));
    EXPECT_TRUE(QFileInfo(joinPath(folder, QStringLiteral(".FTD2XX.dll.LnK123"))).isSymLink());
    EXPECT_EQ(TempDir::readFile(victim), QByteArray("not ours"));
}

TEST(FileOperationsTest, AWriterInProgressKeepsItsTemporaryWhileAnotherWriteOfTheTargetStarts)
{
    TempDir dir;
    const QString target = dir.filePath(QStringLiteral("install-metadata.json"));
    // This temporary fits the naming of an abandoned one, but its writer is still alive when the
    // second write starts.
    StagedFile first(target);
    first.write(QByteArray("first"));

    writeFileAtomically(target, "second");
    EXPECT_EQ(TempDir::readFile(target), QByteArray("second"));

    // Each commit replaces the whole file, so the last one to commit wins, whichever began first.
    first.commit();
    EXPECT_EQ(TempDir::readFile(target), QByteArray("first"));
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("install-metadata.json")});
}
