// The watch over the workspace's wineserver against real processes: a copy
// of the shell named as Wine's server, under a fake Wine root, with the
// workspace (or another prefix) as its WINEPREFIX. The searches and the
// confirmation of an end run on a manual clock.
#include "Session/WineserverWatch.h"

#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Each test starts servers and makes the watch in the order its case needs, then moves the clock
// by hand. Processes start and die in real time, so tests wait for their effects with waitUntil.
class Watch : public testing::Test {
protected:
    void SetUp() override
    {
        root = temp.filePath(QStringLiteral("wine"));
        server = temp.filePath(QStringLiteral("wine/lib/wine/wineserver64"));
        temp.makeDir(QStringLiteral("wine/lib/wine"));
        // A copy gives the running process an executable path under the fake root; a symbolic link
        // would resolve to the shell's real path.
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sh"), server));
        ASSERT_TRUE(QFile::setPermissions(server, QFile::permissions(server) | QFileDevice::ExeOwner));
        prefix = temp.makeDir(QStringLiteral("workspace/prefix"));
    }

    void TearDown() override
    {
        // The watch goes first, so the kills below are not ends for it to report through a
        // callback that writes into this fixture.
        watch.reset();
        for (auto &process : processes) {
            process->kill();
            process->waitForFinished();
        }
    }

    // A "wineserver" of the root in `winePrefix`.
    qint32 startServer(const QString &winePrefix)
    {
        auto &process = processes.emplace_back(std::make_unique<QProcess>());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("WINEPREFIX"), winePrefix);
        process->setProcessEnvironment(environment);
        process->start(server, {QStringLiteral("-c"), QStringLiteral("sleep 60")});
        // An ASSERT can't be used here, as it returns without a value and this function returns a
        // pid.
        EXPECT_TRUE(process->waitForStarted());
        return static_cast<qint32>(process->processId());
    }
    qint32 startServer() { return startServer(prefix); }

    void kill(qint32 pid)
    {
        for (auto &process : processes) {
            // QProcess gives 0 as the id of a process that is not running, so servers that already
            // ended do not match a live pid.
            if (process->processId() == pid) {
                process->kill();
                // Waiting also reaps the child, so its pid does not linger as a zombie that still
                // seems to exist.
                process->waitForFinished();
            }
        }
    }

    void makeWatch()
    {
        watch = std::make_unique<WineserverWatch>(root, prefix, clock, nullptr, QStringLiteral("app.log"),
                                                  [this](qint32 pid) { ends.push_back(pid); });
    }

    // Turns the event loop until a search sleeps on the clock, then wakes it.
    bool advanceOneSearch()
    {
        // The limit of 10000 ms is real time, since the manual clock stands still until it is
        // advanced. A timeout returns false so the calling test can stop with its own ASSERT.
        if (!testsupport::waitUntil([this] { return clock->pendingSleepers() > 0; }, 10000))
            return false;
        clock->advanceToNextSleeper();
        return true;
    }

    TempDir temp;
    QString root;
    QString server;
    QString prefix;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<WineserverWatch> watch;
    // The pids passed to the watch's callback, in the order of the reports.
    std::vector<qint32> ends;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(Watch, AServerThatDiesIsReportedOnceNoOtherComesUpForAboutASecond)
{
    makeWatch();
    // Nothing to find yet: the search sleeps and looks again.
    ASSERT_TRUE(advanceOneSearch());
    EXPECT_FALSE(watch->pid().has_value());
    const qint32 first = startServer();
    // The server may come up between two looks, so each turn wakes a sleeping search until one
    // finds it.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        if (clock->pendingSleepers() > 0)
            clock->advanceToNextSleeper();
        return watch->pid() == first;
    }, 10000));
    EXPECT_FALSE(watch->hasEnded());

    // Taken before the kill, so the sleeps of the search for the first server stay out of the sum
    // checked below.
    const ManualClock::Duration sleptBefore = clock->totalSlept();
    kill(first);
    EXPECT_TRUE(testsupport::waitUntil([&] { return watch->hasEnded(); }, 10000)) << "seen at once, before any report";
    // The looks have one sleep fewer between them than their number: if kEndConfirmations were 3,
    // this would run for 1 and 2, and the third look would bring the report. Until then hasEnded()
    // is already true while the callback has not run.
    for (int confirmation = 1; confirmation < WineserverWatch::kEndConfirmations; ++confirmation) {
        EXPECT_TRUE(ends.empty()) << "reported after " << confirmation << " look(s)";
        ASSERT_TRUE(advanceOneSearch());
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return !ends.empty(); }, 10000));
    EXPECT_EQ(ends, std::vector<qint32>{first});
    EXPECT_EQ(clock->totalSlept() - sleptBefore,
              (WineserverWatch::kEndConfirmations - 1) * WineserverWatch::kSearchInterval);
    // Leaves real time for a second report to arrive, which the size check would catch.
    testsupport::turnEventLoop(200);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(clock->pendingSleepers(), 0) << "the watch goes on looking after its report";
}

TEST_F(Watch, AServerThatComesUpWhileTheEndIsConfirmedIsWatchedInstead)
{
    const qint32 first = startServer();
    makeWatch();
    ASSERT_TRUE(testsupport::waitUntil([&] { return watch->pid() == first; }, 10000));
    kill(first);
    // The first look finds nothing; NSP's own server comes up meanwhile.
    ASSERT_TRUE(testsupport::waitUntil([&] { return clock->pendingSleepers() > 0; }, 10000));
    // Started while the confirmation still sleeps, so the look that follows the advance is the one
    // that can find it.
    const qint32 next = startServer();
    clock->advanceToNextSleeper();
    ASSERT_TRUE(testsupport::waitUntil([&] { return watch->pid() == next; }, 10000));
    EXPECT_FALSE(watch->hasEnded());
    EXPECT_TRUE(ends.empty());

    kill(next);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        if (clock->pendingSleepers() > 0)
            clock->advanceToNextSleeper();
        return !ends.empty();
    }, 10000));
    // The first server's pid must be missing here: its end was dropped when the next server took
    // its place.
    EXPECT_EQ(ends, std::vector<qint32>{next});
}

TEST_F(Watch, AServerOfAnotherPrefixIsNeverWatched)
{
    // Same executable under the same root as in the other tests; only WINEPREFIX differs.
    startServer(temp.makeDir(QStringLiteral("home/.wine")));
    makeWatch();
    for (int search = 0; search < 3; ++search)
        ASSERT_TRUE(advanceOneSearch());
    EXPECT_FALSE(watch->pid().has_value());
    EXPECT_FALSE(watch->hasEnded());
}

TEST_F(Watch, AWatchLetGoReportsNothing)
{
    const qint32 first = startServer();
    makeWatch();
    ASSERT_TRUE(testsupport::waitUntil([&] { return watch->pid() == first; }, 10000));
    // Let go while the server still lives, so the kill comes when no watch is left to see it.
    watch.reset();
    kill(first);
    testsupport::turnEventLoop(300);
    // Wakes whatever may still sleep on the clock until advanceToNextSleeper() finds nothing, so a
    // late look would have its chance to report.
    while (clock->advanceToNextSleeper())
        testsupport::turnEventLoop(20);
    EXPECT_TRUE(ends.empty());
}

} // namespace
