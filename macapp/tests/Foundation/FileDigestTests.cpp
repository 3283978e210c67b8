/*
 * Checks SHA-256 digests of files and the cache that spares reading an unchanged file again. A
 * cache key joins the path, a stamp taken from the file's stat data and the name of a rewrite,
 * which is empty for the plain digest. The tests warm the cache, change the file in ways that
 * leave as much of its stat data alike as possible, and expect the digest to follow the bytes. The
 * digest functions share one cache across the process, so a test that plants an entry there has to
 * clear it again.
 */
#include "Foundation/FileDigest.h"
#include "support/TempDir.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

struct stat statOf(const QString &path)
{
    // Zeroed first, so that a failed stat gives a defined result. The check is EXPECT because the
    // ASSERT macros can't be used in a function that returns a value.
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    return info;
}

// Sets the modification time of `path` to that of `info`, as cp -p and
// touch -r do.
void setModificationTime(const QString &path, const struct stat &info)
{
    // utimensat takes the access time first and the modification time second.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Writes over the file's own bytes, keeping its inode.
void rewriteInPlace(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // ReadWrite opens without truncating, whereas WriteOnly alone would empty the file first. With
    // bytes of equal length the size never changes, not even for a moment.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

} // namespace

TEST(FileDigestTest, DigestsOfBytesAndOfFilesAgree)
{
    TempDir dir;
    const QString abc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(QByteArrayView("abc")), abc);
    EXPECT_EQ(sha256HexOfFile(dir.writeFile(QStringLiteral("abc.txt"), "abc")), abc);
    EXPECT_EQ(sha256HexOfFile(dir.filePath(QStringLiteral("missing"))), std::nullopt);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a digest that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo"))).constData(), 0600), 0);
    EXPECT_EQ(sha256HexOfFile(dir.filePath(QStringLiteral("fifo"))), std::nullopt);
}

TEST(FileDigestTest, AnUnchangedFileIsAnsweredFromTheCache)
{
    TempDir dir;
    const QString path = dir.writeFile(QStringLiteral("font.ttf"), "shipped face");
    ASSERT_EQ(sha256HexOfFile(path), sha256Hex(QByteArrayView("shipped face")));
    // What the cache holds for the file's stamp is what the next call
    // answers, without reading the file.
    const FileDigestCache::Key key{path, FileStatStamp::of(path), QString()};
    // "kept" can't be the digest of anything, so getting it back proves that the answer came from
    // the cache.
    FileDigestCache::shared().set(QStringLiteral("kept"), key);
    EXPECT_EQ(sha256HexOfFile(path), QStringLiteral("kept"));
    FileDigestCache::shared().clear();
}

// One way to alter a file: the text for a failure's trace, the action, given the folder and the
// file's path, and the bytes the file must hold afterwards.
struct Change {
    const char *story;
    std::function<void(const TempDir &, const QString &)> apply;
    QByteArray contentsAfter;
};

// Each way a file can come to hold other bytes gives the new bytes' digest,
// however often the old one was asked for before.
TEST(FileDigestTest, AChangedFileIsHashedAgain)
{
    const QByteArray before = "library, first build";
    const QByteArray sameSize = "library, other build";
    // Both texts are 20 bytes long. If they differed, the size alone would give the change away
    // and the cases below would prove less.
    ASSERT_EQ(before.size(), sameSize.size());
    const QList<Change> changes = {
        {"rewritten with other bytes of another size",
         [](const TempDir &, const QString &path) { TempDir::writeFileAt(path, "a longer library, second build"); },
         "a longer library, second build"},
        {"replaced by a file of the same size and modification time under another inode",
         [&](const TempDir &dir, const QString &path) {
             const struct stat old = statOf(path);
             const QString staged = dir.writeFile(QStringLiteral("staged.dll"), sameSize);
             // The time is set before the rename, because a rename carries the staged file's inode
             // and modification time along to the new name.
             setModificationTime(staged, old);
             ASSERT_EQ(::rename(QFile::encodeName(staged).constData(), QFile::encodeName(path).constData()), 0);
             const struct stat now = statOf(path);
             // These checks establish the premise: size and modification time are equal to the
             // nanosecond, so the cache can't tell the files apart by those two, while the inode
             // differs.
             ASSERT_NE(now.st_ino, old.st_ino);
             ASSERT_EQ(now.st_size, old.st_size);
             ASSERT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
             ASSERT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
         },
         sameSize},
        {"rewritten in place with bytes of the same size, then touched",
         [&](const TempDir &, const QString &path) {
             const struct stat old = statOf(path);
             rewriteInPlace(path, sameSize);
             struct stat later = old;
             // Five whole seconds keep the new time distinct even where a file system stores
             // coarse timestamps or the rewrite falls within the same tick.
             later.st_mtim.tv_sec += 5;
             setModificationTime(path, later);
         },
         sameSize},
        {"touched without a change of its bytes",
         [&](const TempDir &, const QString &path) {
             // Here only the stamp moves. The old entry no longer matches, yet hashing the same
             // bytes must lead to the same digest.
             struct stat later = statOf(path);
             later.st_mtim.tv_sec += 5;
             setModificationTime(path, later);
         },
         before},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.story);
        TempDir dir;
        const QString path = dir.writeFile(QStringLiteral("cvnfiledialog.dll"), before);
        ASSERT_EQ(sha256HexOfFile(path), sha256Hex(before));
        // The second call can be answered from the cache, so the change below has to get past an
        // entry that is already in use. The pair after the change checks the fresh digest and then
        // its cached copy.
        ASSERT_EQ(sha256HexOfFile(path), sha256Hex(before));
        change.apply(dir, path);
        EXPECT_EQ(sha256HexOfFile(path), sha256Hex(change.contentsAfter));
        EXPECT_EQ(sha256HexOfFile(path), sha256Hex(change.contentsAfter));
    }
}

TEST(FileDigestTest, ARewrittenFilesDigestIsKeptApartFromItsOwnAndFollowsTheFile)
{
    TempDir dir;
    const QString path = dir.writeFile(QStringLiteral("iphlpapi.dll"), "Wine builtin DLL, first");
    int rewrites = 0;
    const auto upper = [&rewrites](const QByteArray &bytes) {
        // Counts real runs of the rewrite, which shows whether a digest was computed or
        // remembered.
        ++rewrites;
        return bytes.toUpper();
    };
    EXPECT_EQ(sha256HexOfFile(path), sha256Hex(QByteArrayView("Wine builtin DLL, first")));
    EXPECT_EQ(sha256HexOfRewrittenFile(path, QStringLiteral("upper"), upper),
              sha256Hex(QByteArrayView("WINE BUILTIN DLL, FIRST")));
    EXPECT_EQ(sha256HexOfRewrittenFile(path, QStringLiteral("upper"), upper),
              sha256Hex(QByteArrayView("WINE BUILTIN DLL, FIRST")));
    // Two calls under the name "upper" ran the rewrite once.
    EXPECT_EQ(rewrites, 1);
    // Another name for the same unchanged file must not be given the digest stored under "upper".
    EXPECT_EQ(sha256HexOfRewrittenFile(path, QStringLiteral("reversed"),
                                       [](const QByteArray &bytes) {
                                           QByteArray reversed = bytes;
                                           std::reverse(reversed.begin(), reversed.end());
                                           return reversed;
                                       }),
              sha256Hex(QByteArrayView("tsrif ,LLD nitliub eniW")));
    EXPECT_EQ(sha256HexOfFile(path), sha256Hex(QByteArrayView("Wine builtin DLL, first")));

    // The new text has 31 bytes against 23 before, so the stamp differs even if both writes fall
    // within one timestamp tick.
    TempDir::writeFileAt(path, "Wine builtin DLL, a newer build");
    EXPECT_EQ(sha256HexOfRewrittenFile(path, QStringLiteral("upper"), upper),
              sha256Hex(QByteArrayView("WINE BUILTIN DLL, A NEWER BUILD")));
    EXPECT_EQ(rewrites, 2);
    EXPECT_EQ(sha256HexOfRewrittenFile(dir.filePath(QStringLiteral("missing")), QStringLiteral("upper"), upper),
              std::nullopt);
}

TEST(FileDigestTest, ManyThreadsHashingTheSameFilesAgree)
{
    TempDir dir;
    QStringList paths;
    QStringList expected;
    for (int i = 0; i < 8; ++i) {
        // Each file has its own letter and a size from 65536 to 65543 bytes, so a digest handed
        // out for the wrong path is noticed.
        const QByteArray bytes = QByteArray(64 * 1024 + i, char('a' + i));
        paths.append(dir.writeFile(QStringLiteral("file%1.bin").arg(i), bytes));
        expected.append(sha256Hex(bytes));
    }
    QList<QFuture<bool>> workers;
    for (int worker = 0; worker < 8; ++worker) {
        // The workers capture the lists by reference and only read them. They report through their
        // result, and the checks are made on the test's own thread.
        workers.append(QtConcurrent::run([&paths, &expected] {
            for (int round = 0; round < 50; ++round) {
                for (qsizetype i = 0; i < paths.size(); ++i) {
                    if (sha256HexOfFile(paths[i]) != expected[i])
                        return false;
                }
            }
            return true;
        }));
    }
    // result() waits for its worker. EXPECT lets the loop go on after a failure, so no worker is
    // still running when the captured lists are destroyed.
    for (QFuture<bool> &worker : workers)
        EXPECT_TRUE(worker.result());
}

TEST(FileDigestTest, AFullCacheIsEmptiedWholesale)
{
    // A cache of its own, so that filling it leaves the shared one alone. The stamps are all equal
    // here, and the paths keep the keys apart.
    FileDigestCache cache;
    for (int i = 0; i < FileDigestCache::kMaxEntries; ++i)
        cache.set(QStringLiteral("digest"), {QStringLiteral("/f%1").arg(i), FileStatStamp{}, QString()});
    EXPECT_EQ(cache.size(), FileDigestCache::kMaxEntries);
    // The entry that finds the cache full causes everything before it to be dropped and is then
    // stored itself, hence a size of 1.
    cache.set(QStringLiteral("digest"), {QStringLiteral("/one more"), FileStatStamp{}, QString()});
    EXPECT_EQ(cache.size(), 1);
}
