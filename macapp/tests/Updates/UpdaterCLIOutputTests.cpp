// The exit step of a run's output on a real pipe, enlarged so that more than
// the drain limit can lie in it when the tool ends.
#include "Updates/UpdaterCLIOutput.h"

#include "Foundation/ChildProcess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(UpdaterCLIOutputAtExit, BurstAtExitStopsAtTheDrainLimit)
{
    auto stdoutPipe = std::make_shared<ChildPipe>();
    auto stderrPipe = std::make_shared<ChildPipe>();
    // The write below happens before anything reads, so the pipe must hold the whole burst or the
    // test would block forever. F_SETPIPE_SZ returns the size actually set, and the assertion
    // stops the test if 1 MiB was not granted.
    ASSERT_GE(::fcntl(stdoutPipe->writeFd(), F_SETPIPE_SZ, 1024 * 1024), 1024 * 1024);
    const QByteArray line = "{\"event\":\"status\",\"state\":\"burst\"}\n";
    QByteArray burst;
    while (burst.size() < 600 * 1024)
        burst += line;
    ASSERT_EQ(::write(stdoutPipe->writeFd(), burst.constData(), burst.size()), burst.size());

    QStringList seenBeforeExit;
    UpdaterCLIOutput output(stdoutPipe, stderrPipe, [&](const QStringList &lines) { seenBeforeExit += lines; },
                            [](const QString &) {});
    // No event loop ran: everything comes from the exit's drain.
    const QStringList last = output.finishAtExit();
    EXPECT_TRUE(seenBeforeExit.isEmpty());

    // The line is 35 bytes with its newline. A limit of 100 bytes, for instance, would give 2
    // whole lines and 30 bytes of a third, which is delivered unfinished as the last entry.
    const qsizetype whole = UpdaterCLIOutput::kFinalDrainMaxBytes / line.size();
    const qsizetype partial = UpdaterCLIOutput::kFinalDrainMaxBytes % line.size();
    ASSERT_EQ(last.size(), whole + 1);
    EXPECT_EQ(last.first(), QString::fromUtf8(line.trimmed()));
    EXPECT_EQ(last.last(), QString::fromUtf8(line.left(partial)));
    EXPECT_EQ(stdoutPipe->readFd(), -1);
    EXPECT_EQ(stderrPipe->readFd(), -1);
}

TEST(UpdaterCLIOutputWhileRunning, AnOverlongLineIsToldOnceAndTheEventsAroundItArrive)
{
    auto stdoutPipe = std::make_shared<ChildPipe>();
    auto stderrPipe = std::make_shared<ChildPipe>();
    QStringList lines;
    int overlong = 0;
    UpdaterCLIOutput output(stdoutPipe, stderrPipe, [&](const QStringList &more) { lines += more; },
                            [](const QString &) {}, [&] { ++overlong; });
    const QByteArray before = "{\"event\":\"status\",\"state\":\"a\"}\n";
    const QByteArray after = "{\"event\":\"status\",\"state\":\"b\"}\n";
    // More than the pipe holds, so it arrives in many reads while the loop turns.
    const QByteArray bytes = before + QByteArray(3 * LineAccumulator::kMaxLineBytes, 'x') + "\n" + after;
    // A second thread has to write because write blocks once the pipe is full, and the reading
    // happens while this thread turns its event loop. The bytes are captured by reference, so they
    // must outlive the join.
    std::thread writer([fd = stdoutPipe->writeFd(), &bytes] {
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t written = ::write(fd, bytes.constData() + sent, size_t(bytes.size() - sent));
            if (written <= 0)
                return;
            sent += written;
        }
    });
    const QString last = QString::fromUtf8(after.trimmed());
    const bool arrived = testsupport::waitUntil([&] { return !lines.isEmpty() && lines.last() == last; }, 30000);
    // Joined before the assertion, since a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    writer.join();
    ASSERT_TRUE(arrived) << lines.size() << " lines";
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QString::fromUtf8(before.trimmed()));
    EXPECT_EQ(lines[1], last);
    EXPECT_EQ(overlong, 1);
    // Nothing is left over for the exit step, and it must not count the dropped line a second
    // time.
    EXPECT_TRUE(output.finishAtExit().isEmpty());
    EXPECT_EQ(overlong, 1);
}

} // namespace
