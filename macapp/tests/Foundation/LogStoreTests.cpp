#include "Foundation/Errors.h"
#include "Foundation/LogStore.h"
#include "support/TempDir.h"

#include "support/RunTask.h"

using testsupport::runTask;
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr quint64 kSmallLimitBytes = 100;

QString logPath(const TempDir &dir, const QString &name)
{
    return dir.filePath(QStringLiteral("logs/") + name);
}

QStringList logFiles(const TempDir &dir)
{
    return QDir(dir.filePath(QStringLiteral("logs"))).entryList(QDir::Files, QDir::Name);
}

// Points the temporary folder at a folder of the test while it lives.
class TemporaryFolderOverride {
public:
    explicit TemporaryFolderOverride(const QString &folder) : m_previous(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", folder.toLocal8Bit());
    }
    ~TemporaryFolderOverride()
    {
        if (m_previous.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_previous);
    }

private:
    QByteArray m_previous;
};

struct ZipEntry {
    QString name;
    QByteArray contents;
};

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
        QByteArray contents(static_cast<qsizetype>(stat.size), '\0');
        if (zip_file_t *file = zip_fopen_index(archive, i, 0)) {
            zip_fread(file, contents.data(), stat.size);
            zip_fclose(file);
        }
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
    const QDateTime stamp = QDateTime::fromString(text.mid(1, 24), Qt::ISODateWithMs);
    EXPECT_LT(std::abs(stamp.secsTo(QDateTime::currentDateTimeUtc())), 5);
}

TEST(LogStoreTest, AppendRawWritesTheTextUnchanged)
{
    TempDir dir;
    LogStore store(dir.filePath(QStringLiteral("logs")));
    store.appendRaw(QStringLiteral("partial line"), QStringLiteral("nsp.log"));
    store.appendRaw(QStringLiteral(" ends \u00e9\r\n"), QStringLiteral("nsp.log"));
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
        const QByteArray old(std::max<qsizetype>(c.existingBytes, 0), 'o');
        if (c.existingBytes >= 0)
            dir.writeFile(QStringLiteral("logs/setup.log"), old);
        LogStore store(dir.filePath(QStringLiteral("logs")), c.limit);
        const QByteArray incoming(c.incomingBytes, 'n');
        store.appendRaw(QString::fromLatin1(incoming), QStringLiteral("setup.log"));

        if (c.rotates) {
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
    store.appendRaw(QStringLiteral("b"), QStringLiteral("nsp.log"));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("nsp.log.1"))).size(), 150);
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("nsp.log"))), QByteArray("b"));
}

TEST(LogStoreTest, KeepsOnlyTwoOlderGenerations)
{
    TempDir dir;
    LogStore store(dir.filePath(QStringLiteral("logs")), kSmallLimitBytes);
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

    store.appendRaw(QString(20, QLatin1Char('n')), QStringLiteral("app.log"));
    EXPECT_EQ(TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).size(), 110);

    QDir(logPath(dir, QStringLiteral("app.log.1"))).removeRecursively();
    QDir(logPath(dir, QStringLiteral("app.log.2"))).removeRecursively();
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
        writers.emplace_back([&store, t] {
            for (int i = 0; i < kLinesPerThread; ++i)
                store.log(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, QLatin1Char('x'))),
                          QStringLiteral("app.log"));
        });
    }
    for (std::thread &writer : writers)
        writer.join();

    const QList<QByteArray> lines = TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).split('\n');
    ASSERT_EQ(lines.size(), kThreads * kLinesPerThread + 1);
    EXPECT_TRUE(lines.last().isEmpty());
    const QRegularExpression whole(QStringLiteral("^\\[[^\\]]+\\] thread (\\d) line (\\d+) x{40}$"));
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
    for (const char *name : {"app.log.1", "notes.TXT", "setup.log.2", "app.log.3", "core.bin", "sub/inner.log"})
        dir.writeFile(QStringLiteral("logs/") + QLatin1String(name), QByteArray("contents of ") + name);
    const auto store = std::make_shared<LogStore>(dir.filePath(QStringLiteral("logs")));
    store->log(QStringLiteral("before the archive"), QStringLiteral("app.log"));

    const QString archive = runTask(store->createDiagnosticsArchive(QStringLiteral("Engine source: bundled\n")));

    const QRegularExpression name(QStringLiteral("^Orvane-Diagnostics-\\d{8}-\\d{6}\\.zip$"));
    EXPECT_TRUE(name.match(QFileInfo(archive).fileName()).hasMatch()) << archive.toStdString();
    EXPECT_EQ(QFileInfo(archive).path(), temporary);
    // The staging folder is gone: the archive is all that is left.
    EXPECT_EQ(QDir(temporary).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QFileInfo(archive).fileName()});

    const QString top = QFileInfo(archive).completeBaseName() + QLatin1Char('/');
    std::map<QString, QByteArray> entries;
    for (const ZipEntry &entry : readZip(archive))
        entries[entry.name] = entry.contents;
    QStringList names;
    for (const auto &[entryName, contents] : entries)
        names.append(entryName);
    EXPECT_EQ(names, (QStringList{top, top + "app.log", top + "app.log.1", top + "diagnostics-summary.txt",
                                  top + "notes.TXT", top + "setup.log.2"}));
    EXPECT_EQ(entries[top + "diagnostics-summary.txt"], QByteArray("Engine source: bundled\n"));
    EXPECT_TRUE(entries[top + "app.log"].endsWith("] before the archive\n"));
    EXPECT_EQ(entries[top + "notes.TXT"], QByteArray("contents of notes.TXT"));

    // Logging goes on into the same files afterwards.
    store->log(QStringLiteral("after the archive"), QStringLiteral("app.log"));
    EXPECT_TRUE(TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).endsWith("] after the archive\n"))
        << TempDir::readFile(logPath(dir, QStringLiteral("app.log"))).toStdString();
    QFile::remove(archive);
}

TEST(LogStoreTest, DiagnosticsArchiveThatCannotBeWrittenFailsInTheLogStoreDomain)
{
    TempDir dir;
    const QString temporary = dir.makeDir(QStringLiteral("tmp"));
    TemporaryFolderOverride override(temporary);
    // A folder that is not empty stands where the archive of this second (and
    // the next few) would go.
    const QDateTime now = QDateTime::currentDateTime();
    for (int second = 0; second < 4; ++second)
        dir.writeFile(QStringLiteral("tmp/Orvane-Diagnostics-%1.zip/blocker")
                          .arg(now.addSecs(second).toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    LogStore store(dir.filePath(QStringLiteral("logs")));
    store.log(QStringLiteral("line"), QStringLiteral("app.log"));

    try {
        runTask(store.createDiagnosticsArchive(QStringLiteral("summary")));
        FAIL() << "expected the archive to fail";
    } catch (const OrvaneError &error) {
        EXPECT_EQ(error.domain(), LogStore::kErrorDomain);
        EXPECT_NE(error.code(), 0);
        EXPECT_EQ(error.userMessage(), QStringLiteral("Failed to zip diagnostics (ditto exit %1).").arg(error.code()));
    }
    // Only the blockers remain: no staging folder is left behind.
    for (const QString &entry : QDir(temporary).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        EXPECT_TRUE(entry.endsWith(QLatin1String(".zip"))) << entry.toStdString();
}
