/*
 * Checks a log store that appends stamped or raw text to files in a folder, rotates them at a byte
 * limit and packs them into a diagnostics zip. Each test builds a LogStore over "logs" in its own
 * TempDir, writes through log or appendRaw and judges the result by the files on disk. The archive
 * tests first point TMPDIR at a folder of the test, so that whatever the archive leaves there can
 * be listed. TMPDIR, the file size limit and the signal handler belong to the whole process, so
 * the helper classes put them back when they go out of scope.
 */
#include "Foundation/Errors.h"
#include "Foundation/FileOperations.h"
#include "Foundation/LogStore.h"
#include "support/TempDir.h"

#include "support/RunTask.h"

using testsupport::runTask;
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Small enough to follow rotation by hand: two writes of 60 bytes already pass it.
constexpr quint64 kSmallLimitBytes = 100;

QString logPath(const TempDir &dir, const QString &name)
{
    return dir.filePath(QStringLiteral("logs/") + name);
}

// Lists regular files only, sorted by name, so results compare directly with a fixed list.
QStringList logFiles(const TempDir &dir)
{
    return QDir(dir.filePath(QStringLiteral("logs"))).entryList(QDir::Files, QDir::Name);
}

// Points the temporary folder at a folder of the test while it lives.
class TemporaryFolderOverride {
public:
    // The old value is read in the initializer list, before the body overwrites it. Create this
    // before asking for an archive.
    explicit TemporaryFolderOverride(const QString &folder) : m_previous(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", folder.toLocal8Bit());
    }
    ~TemporaryFolderOverride()
    {
        // qgetenv gives an empty array for a variable that is not set, hence the removal instead
        // of setting it to nothing.
        if (m_previous.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_previous);
    }

private:
    QByteArray m_previous;
};

// Lets no file of this process grow past `bytes` while it lives, as a volume
// that is nearly full would; a write past it fails instead of ending the
// process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        // Must come before the limit is lowered: by default SIGXFSZ ends the process, while with
        // the signal ignored the write returns an error.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_previous;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without special rights.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        // Restored after the limit, so the low limit is never in force together with the default
        // handler.
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
};

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type bits; a failed call gives 0, which matches no mode the tests expect.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Hidden and System take in dot files and dangling links, so leftovers of these kinds are not
// overlooked.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// The predictable names of the archives of the next few seconds.
QStringList predictableArchiveNames()
{
    // Covers this second and the three after it, because the archive starts a moment later than
    // the names are planted.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList names;
    for (int second = 0; second < 4; ++second)
        names.append(QStringLiteral("Orvane-Diagnostics-%1.zip")
                         .arg(now.addSecs(second).toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    return names;
}

struct ZipEntry {
    QString name;
    QByteArray contents;
};

// Returns the entries in archive order, folder entries included. An archive that cannot be opened
// gives an empty list, so a check on the number or names of entries fails instead of crashing.
std::vector<ZipEntry> readZip(const QString &path)
{
    std::vector<ZipEntry> entries;
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive)
        return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, i, 0, &stat);
        // Sized by the uncompressed length; the bytes stay zero if the entry cannot be opened.
        QByteArray contents(static_cast<qsizetype>(stat.size), '\0');
        if (zip_file_t *file = zip_fopen_index(archive, i, 0)) {
            zip_fread(file, contents.data(), stat.size);
            zip_fclose(file);
        }
        // The name belongs to the open archive, so it is copied into a QString before zip_close.
        entries.push_back({QString::fromUtf8(stat.name), contents});
    }
    zip_close(archive);
    return entries;
}

} // namespace

TEST(LogStoreTest, LogLineIsTimeStampedInUtcWithMilliseconds)
{
    TempDir dir;
    LogStore store(dir.filePath(QStringLiteral("logs")));
    store.log(QStringLiteral("hello"), QStringLiteral("app.log"));
    const QString text = QString::fromUtf8(TempDir::readFile(logPath(dir, QStringLiteral("app.log"))));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\] hello\\n$"))
                    .match(text)
                    .hasMatch())
        << text.toStdString();
    // After the opening bracket the stamp takes 24 characters, as in 2025-03-07T09:41:05.123Z.
    const QDateTime stamp = QDateTime::fromString(text.mid(1, 24), Qt::ISODateWithMs);
    // Compared with the UTC clock, so a stamp in local time that merely ends in Z fails wherever
    // the two differ.
    EXPECT_LT(std::abs(stamp.secsTo(QDateTime::currentDateTimeUtc())), 5);
}

TEST(LogStoreTest, ControlCharactersOfAMessageAreEscapedSoEveryEntryIsOneLine)
{
    const struct {
        const char *what;
        QString message;
        QByteArray written;
    } cases[] = {
        {"a network name with a line feed forging a line",
         QStringLiteral("Wi-Fi network: evil\n[2025-01-01T00:00:00.000Z] Session started"),
         "Wi-Fi network: evil\\n[2025-01-01T00:00:00.000Z] Session started"},
        {"a carriage return that would hide the start", QStringLiteral("ok\rFAKE"), "ok\\rFAKE"},
        {"a terminal escape", QStringLiteral("name \x1b[2J\x1b]0;title\x07"), "name \\x1b[2J\\x1b]0;title\\x07"},
        {"a tab, NUL and DEL", QStringLiteral("a\tb") + QChar(0) + QStringLiteral("c\x7f"), "a\\tb\\x00c\\x7f"},
        {"a C1 next line and the Unicode separators", QStringLiteral("a\u0085b\u2028c\u2029d"), "a\\x85b\\u2028c\\u2029d"},
        {"printable text and backslashes unchanged", QStringLiteral("Z:\\Program Files\\Haltech \u00e9\u4e2d"),
         "Z:\\Program Files\\Haltech \xc3\xa9\xe4\xb8\xad"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        LogStore store(dir.filePath(QStringLiteral("logs")));
        store.log(c.message, QStringLiteral("app.log"));
        // A second entry shows that the first one ended with exactly one line feed.
        store.log(QStringLiteral("next"), QStringLiteral("app.log"));
        const QList<QByteArray> lines = TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).split('\n');
        // Two lines, each ending in a line feed, split into three pieces, the last one empty.
        ASSERT_EQ(lines.size(), 3) << "two entries, each one line";
        // The prefix is 27 characters: two brackets, 24 for the stamp and a space.
        EXPECT_EQ(lines[0].mid(27), c.written);
        EXPECT_TRUE(lines[1].endsWith("] next"));
        EXPECT_TRUE(lines[2].isEmpty());
    }
}

TEST(LogStoreTest, AppendRawWritesTheTextUnchanged)
{
    TempDir dir;
    LogStore store(dir.filePath(QStringLiteral("logs")));
    store.appendRaw(QStringLiteral("partial line"), QStringLiteral("nsp.log"));
    // The two chunks must join with nothing between them, and the carriage return is kept, unlike
    // in log.
    store.appendRaw(QStringLiteral(" ends \u00e9\r\n"), QStringLiteral("nsp.log"));
    // Empty text must not even create the file, which the listing below confirms.
    store.appendRaw(QString(), QStringLiteral("empty.log"));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("nsp.log"))), QByteArray("partial line ends \xc3\xa9\r\n"));
    EXPECT_EQ(logFiles(dir), QStringList{QStringLiteral("nsp.log")});
}

TEST(LogStoreTest, RotatesOnlyWhenTheNextWriteWouldPassTheLimit)
{
    struct Case {
        const char *story;
        quint64 limit;
        qsizetype existingBytes; // -1: no file yet
        qsizetype incomingBytes;
        bool rotates;
    };
    // Reaching the limit is allowed and passing it is not: 5,241,880 + 1,000 = 5,242,880 stays,
    // 5,242,000 + 1,000 = 5,243,000 rotates, and so does 90 + 11 = 101 against 100. A missing or
    // empty file takes a chunk of any size, since rotating it would free no room.
    const Case cases[] = {
        {"5,242,000 bytes and a 1,000-byte line", LogStore::kDefaultMaxLogBytes, 5'242'000, 1'000, true},
        {"5,241,880 bytes and a 1,000-byte line end at the limit", LogStore::kDefaultMaxLogBytes, 5'241'880, 1'000,
         false},
        {"over the limit by one byte", kSmallLimitBytes, 90, 11, true},
        {"a new file takes a chunk larger than the limit", kSmallLimitBytes, -1, 150, false},
        {"an empty file takes a chunk larger than the limit", kSmallLimitBytes, 0, 150, false},
        {"a file already over the limit at start", kSmallLimitBytes, 250, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.story);
        TempDir dir;
        // The -1 for "no file" becomes length 0 here, so the size sum below also holds for a new
        // file: 0 + 150.
        const QByteArray old(std::max<qsizetype>(c.existingBytes, 0), 'o');
        if (c.existingBytes >= 0)
            dir.writeFile(QStringLiteral("logs/setup.log"), old);
        // Built after the file exists, so the store has to find out by itself how large the file
        // already is.
        LogStore store(dir.filePath(QStringLiteral("logs")), c.limit);
        const QByteArray incoming(c.incomingBytes, 'n');
        store.appendRaw(QString::fromLatin1(incoming), QStringLiteral("setup.log"));

        if (c.rotates) {
            // Compared inside EXPECT_TRUE, so a failure does not print megabytes of text.
            EXPECT_TRUE(TempDir::readFile(logPath(dir, QStringLiteral("setup.log.1"))) == old);
            EXPECT_TRUE(TempDir::readFile(logPath(dir, QStringLiteral("setup.log"))) == incoming);
        } else {
            EXPECT_EQ(QFileInfo(logPath(dir, QStringLiteral("setup.log"))).size(), old.size() + incoming.size());
            EXPECT_FALSE(QFileInfo::exists(logPath(dir, QStringLiteral("setup.log.1"))));
        }
    }
}

TEST(LogStoreTest, OversizedChunkIsRotatedOnTheNextAppend)
{
    TempDir dir;
    LogStore store(dir.filePath(QStringLiteral("logs")), kSmallLimitBytes);
    store.appendRaw(QString(150, QLatin1Char('a')), QStringLiteral("nsp.log"));
    // The file holds 150 bytes, past the limit of 100, so even one more byte rotates it.
    store.appendRaw(QStringLiteral("b"), QStringLiteral("nsp.log"));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("nsp.log.1"))).size(), 150);
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("nsp.log"))), QByteArray("b"));
}

TEST(LogStoreTest, KeepsOnlyTwoOlderGenerations)
{
    TempDir dir;
    LogStore store(dir.filePath(QStringLiteral("logs")), kSmallLimitBytes);
    // Every append after the first rotates, as 60 + 60 = 120 passes 100. The fourth one pushes the
    // block of 1s beyond the second generation, and it is dropped.
    for (const char fill : {'1', '2', '3', '4'})
        store.appendRaw(QString(60, QLatin1Char(fill)), QStringLiteral("app.log"));

    EXPECT_EQ(logFiles(dir), (QStringList{"app.log", "app.log.1", "app.log.2"}));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("app.log"))), QByteArray(60, '4'));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("app.log.1"))), QByteArray(60, '3'));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("app.log.2"))), QByteArray(60, '2'));
}

TEST(LogStoreTest, FailedRotationKeepsTheCountSoTheNextAppendRetries)
{
    TempDir dir;
    dir.writeFile(QStringLiteral("logs/app.log"), QByteArray(90, 'o'));
    // Non-empty folders where the generations belong: neither rename can land.
    dir.writeFile(QStringLiteral("logs/app.log.1/blocker"));
    dir.writeFile(QStringLiteral("logs/app.log.2/blocker"));
    LogStore store(dir.filePath(QStringLiteral("logs")), kSmallLimitBytes);

    // 90 + 20 = 110 calls for a rotation, which fails. The text is appended all the same, so
    // nothing is lost.
    store.appendRaw(QString(20, QLatin1Char('n')), QStringLiteral("app.log"));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).size(), 110);

    QDir(logPath(dir, QStringLiteral("app.log.1"))).removeRecursively();
    QDir(logPath(dir, QStringLiteral("app.log.2"))).removeRecursively();
    // Shows that the store still counts 110 bytes: 110 + 1 rotates. Had the failed attempt reset
    // the count to 0, the x would have landed behind the old text.
    store.appendRaw(QStringLiteral("x"), QStringLiteral("app.log"));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("app.log.1"))).size(), 110);
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("app.log"))), QByteArray("x"));
}

TEST(LogStoreTest, LinesFromManyThreadsArriveWholeAndComplete)
{
    TempDir dir;
    LogStore store(dir.filePath(QStringLiteral("logs")));
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because t changes as the loop goes on; the store
        // may be a reference, as the threads are joined before it goes.
        writers.emplace_back([&store, t] {
            for (int i = 0; i < kLinesPerThread; ++i)
                store.log(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, QLatin1Char('x'))),
                          QStringLiteral("app.log"));
        });
    }
    for (std::thread &writer : writers)
        writer.join();

    const QList<QByteArray> lines = TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).split('\n');
    // 8 threads with 300 lines each give 2,400 lines, plus the empty piece after the last line
    // feed.
    ASSERT_EQ(lines.size(), kThreads * kLinesPerThread + 1);
    EXPECT_TRUE(lines.last().isEmpty());
    // Anchored at both ends, so two lines mixed together or one cut short do not match. One digit
    // is enough for threads 0 to 7.
    const QRegularExpression whole(QStringLiteral("^\\[[^\\]]+\\] thread (\\d) line (\\d+) x{40}$"));
    // Holds the line number expected next from each thread, so a lost, doubled or swapped line
    // shows up as a mismatch.
    std::vector<int> nextLine(kThreads, 0);
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QRegularExpressionMatch match = whole.match(QString::fromUtf8(lines[i]));
        ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
        // Each thread's own lines keep their order.
        const int thread = match.captured(1).toInt();
        EXPECT_EQ(match.captured(2).toInt(), nextLine[thread]++);
    }
}

TEST(LogStoreTest, DiagnosticsArchiveHoldsTheSummaryAndTheLogFiles)
{
    TempDir dir;
    const QString temporary = dir.makeDir(QStringLiteral("tmp"));
    TemporaryFolderOverride override(temporary);
    // The first three belong in the archive. A third generation, another suffix and a file in a
    // subfolder must stay out, while the suffix test ignores case, as notes.TXT shows.
    for (const char *name : {"app.log.1", "notes.TXT", "setup.log.2", "app.log.3", "core.bin", "sub/inner.log"})
        dir.writeFile(QStringLiteral("logs/") + QLatin1String(name), QByteArray("contents of ") + name);
    const auto store = std::make_shared<LogStore>(dir.filePath(QStringLiteral("logs")));
    store->log(QStringLiteral("before the archive"), QStringLiteral("app.log"));

    const QString archive = runTask(store->createDiagnosticsArchive(QStringLiteral("Engine source: bundled\n")));

    const QRegularExpression name(QStringLiteral("^Orvane-Diagnostics-\\d{8}-\\d{6}\\.zip$"));
    EXPECT_TRUE(name.match(QFileInfo(archive).fileName()).hasMatch()) << archive.toStdString();
    // The archive lies in a folder of its own in the temporary folder, and
    // the staging folder is gone: the archive is all that is left.
    const QString folder = QFileInfo(archive).path();
    EXPECT_EQ(QFileInfo(folder).path(), temporary);
    EXPECT_EQ(entriesOf(temporary), QStringList{QFileInfo(folder).fileName()});
    EXPECT_EQ(entriesOf(folder), QStringList{QFileInfo(archive).fileName()});

    // All entries sit under a folder named like the archive without its ".zip".
    const QString top = QFileInfo(archive).completeBaseName() + QLatin1Char('/');
    // The map sorts by name, so the check does not depend on the order in which files were added.
    std::map<QString, QByteArray> entries;
    for (const ZipEntry &entry : readZip(archive))
        entries[entry.name] = entry.contents;
    QStringList names;
    for (const auto &[entryName, contents] : entries)
        names.append(entryName);
    EXPECT_EQ(names, (QStringList{top, top + "app.log", top + "app.log.1", top + "diagnostics-summary.txt",
                                  top + "notes.TXT", top + "setup.log.2"}));
    EXPECT_EQ(entries[top + "diagnostics-summary.txt"], QByteArray("Engine source: bundled\n"));
    // Only the end is compared, as the time stamp in front varies.
    EXPECT_TRUE(entries[top + "app.log"].endsWith("] before the archive\n"));
    EXPECT_EQ(entries[top + "notes.TXT"], QByteArray("contents of notes.TXT"));

    // Logging goes on into the same files afterwards.
    store->log(QStringLiteral("after the archive"), QStringLiteral("app.log"));
    EXPECT_TRUE(TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).endsWith("] after the archive\n"))
        << TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).toStdString();
    QFile::remove(archive);
}

// Anyone may create names in the shared temporary folder: a file or a link
// planted at the name the archive once had is neither followed nor replaced.
TEST(LogStoreTest, DiagnosticsArchiveIsPrivateAndLeavesPlantedNamesAlone)
{
    TempDir dir;
    const QString temporary = dir.makeDir(QStringLiteral("tmp"));
    TemporaryFolderOverride override(temporary);
    const QString victim = dir.writeFile(QStringLiteral("victim.txt"), "someone's file");
    // Taken just before the archive is made, so that its time falls within the planted seconds.
    const QStringList planted = predictableArchiveNames();
    for (qsizetype i = 0; i < planted.size(); ++i) {
        const QString path = joinPath(temporary, planted[i]);
        // Even positions become links to the victim and odd ones plain files. Writing through a
        // link would change the victim, and replacing a name would lose what was planted.
        if (i % 2 == 0)
            ASSERT_TRUE(QFile::link(victim, path));
        else
            dir.writeFile(QStringLiteral("tmp/") + planted[i], "planted");
    }
    const auto store = std::make_shared<LogStore>(dir.filePath(QStringLiteral("logs")));
    store->log(QStringLiteral("private line"), QStringLiteral("app.log"));

    const QString archive = runTask(store->createDiagnosticsArchive(QStringLiteral("summary")));

    // The archive may carry a planted name, but only inside its own folder and not directly in the
    // temporary one.
    EXPECT_FALSE(planted.contains(QFileInfo(archive).fileName()) && QFileInfo(archive).path() == temporary);
    EXPECT_EQ(modeOf(archive), 0600u);
    // Read, write and search for the owner only, so other users can neither list the folder nor
    // reach into it.
    EXPECT_EQ(modeOf(QFileInfo(archive).path()), 0700u);
    // The top folder, the summary and app.log; nothing planted came in.
    EXPECT_EQ(readZip(archive).size(), 3u);
    EXPECT_EQ(TempDir::readFile(victim), QByteArray("someone's file"));
    for (qsizetype i = 0; i < planted.size(); ++i) {
        const QString path = joinPath(temporary, planted[i]);
        if (i % 2 == 0)
            EXPECT_EQ(QFileInfo(path).symLinkTarget(), victim) << path.toStdString();
        else
            EXPECT_EQ(TempDir::readFile(path), QByteArray("planted")) << path.toStdString();
    }
}

TEST(LogStoreTest, DiagnosticsArchiveThatCannotBeWrittenFailsInTheLogStoreDomain)
{
    TempDir dir;
    const QString temporary = dir.makeDir(QStringLiteral("tmp"));
    TemporaryFolderOverride override(temporary);
    // Logs that do not compress: each copy fits below the limit, the archive
    // of all three does not.
    constexpr qsizetype kLogBytes = 40'000;
    for (const char *name : {"app.log", "setup.log", "nsp.log"}) {
        QByteArray noise(kLogBytes, Qt::Uninitialized);
        // fillRange counts 32-bit values, not bytes, so 40,000 bytes take 10,000 of them.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(noise.data()), kLogBytes / 4);
        dir.writeFile(QStringLiteral("logs/") + QLatin1String(name), noise);
    }
    LogStore store(dir.filePath(QStringLiteral("logs")));

    {
        // Set to 80,000 bytes: a copy of 40,000 fits, about 120,000 of incompressible data in one
        // archive does not. The enclosing block lifts the limit before the leftovers are checked.
        const FileSizeLimit nearlyFull(2 * kLogBytes);
        try {
            runTask(store.createDiagnosticsArchive(QStringLiteral("summary")));
            // Does not return from the test, so the check for leftovers below still runs.
            ADD_FAILURE() << "expected the archive to fail";
        } catch (const OrvaneError &error) {
            EXPECT_EQ(error.domain(), LogStore::kErrorDomain);
            EXPECT_NE(error.code(), 0);
            // Built from the code of the same error, so the number shown to the user and the one
            // in the error must agree.
            EXPECT_EQ(error.userMessage(),
                      QStringLiteral("Failed to zip diagnostics (ditto exit %1).").arg(error.code()));
        }
    }
    // Nothing is left behind: no staging folder, no partial archive.
    EXPECT_EQ(entriesOf(temporary), QStringList());
}

// Collecting the logs for the archive must not hold up logging: the main
// thread logs all the time.
TEST(LogStoreTest, LoggingGoesOnWhileTheArchiveCollectsLargeLogs)
{
    TempDir dir;
    const QString temporary = dir.makeDir(QStringLiteral("tmp"));
    TemporaryFolderOverride override(temporary);
    // About what seven full logs with two generations each amount to.
    const QByteArray full(static_cast<qsizetype>(LogStore::kDefaultMaxLogBytes), 'x');
    for (const char *name : {"app", "setup", "nsp", "linkwell", "updater", "prewarm", "dotnet48"}) {
        for (const char *generation : {".log", ".log.1", ".log.2"})
            dir.writeFile(QStringLiteral("logs/%1%2").arg(QLatin1String(name), QLatin1String(generation)), full);
    }
    const auto store = std::make_shared<LogStore>(dir.filePath(QStringLiteral("logs")));
    // app.log already holds kDefaultMaxLogBytes, so this line would pass that size. If the file
    // rotates, a full generation moves to ".log.2", and the size check at the end still holds.
    store->log(QStringLiteral("first"), QStringLiteral("app.log"));

    using Clock = std::chrono::steady_clock;
    // Atomic because both threads use it while running. The line count and the longest call are
    // plain, as this thread reads them only after join.
    std::atomic<bool> archiving{true};
    Clock::duration longestCall{};
    int lines = 0;
    std::thread logger([&] {
        while (archiving.load()) {
            const Clock::time_point before = Clock::now();
            // Goes to a file of its own, so the time measured is not spent rotating one of the
            // full logs.
            store->log(QStringLiteral("while archiving"), QStringLiteral("other.log"));
            longestCall = std::max(longestCall, Clock::now() - before);
            ++lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const Clock::time_point started = Clock::now();
    const QString archive = runTask(store->createDiagnosticsArchive(QStringLiteral("summary")));
    const Clock::duration archiveTime = Clock::now() - started;
    archiving = false;
    logger.join();

    EXPECT_GT(lines, 0);
    // Copying the logs takes about a fifth of the archive's time, far longer
    // than any one line may wait.
    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(longestCall).count();
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(archiveTime).count();
    // One call may take a twentieth of the archive's time, but at least 25 ms are allowed: 2,000
    // ms permit 100, while 400 ms would give only 20 and fall back to 25. Logging blocked for the
    // whole copy, about a fifth, would be far above that.
    EXPECT_LT(longest, std::max<long long>(25, total / 20)) << "the archive took " << total << " ms";
    // The archive holds the logs as they stood when it began.
    qsizetype copied = 0;
    for (const ZipEntry &entry : readZip(archive)) {
        if (entry.name.endsWith(QLatin1String(".log.2"))) {
            EXPECT_EQ(entry.contents.size(), full.size()) << entry.name.toStdString();
            ++copied;
        }
    }
    // One second generation for each of the seven names, so none was skipped.
    EXPECT_EQ(copied, 7);
}
