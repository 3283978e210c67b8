// The exit step of a run's output on a real pipe, enlarged so that more than
// the drain limit can lie in it when the tool ends.
#include "Updates/UpdaterCLIOutput.h"
#include "Updates/WineChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(UpdaterCLIOutputAtExit, BurstAtExitStopsAtTheDrainLimit)
{
    auto stdoutPipe = std::make_shared<ChildPipe>();
    auto stderrPipe = std::make_shared<ChildPipe>();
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

    const qsizetype whole = UpdaterCLIOutput::kFinalDrainMaxBytes / line.size();
    const qsizetype partial = UpdaterCLIOutput::kFinalDrainMaxBytes % line.size();
    ASSERT_EQ(last.size(), whole + 1);
    EXPECT_EQ(last.first(), QString::fromUtf8(line.trimmed()));
    EXPECT_EQ(last.last(), QString::fromUtf8(line.left(partial)));
    EXPECT_EQ(stdoutPipe->readFd(), -1);
    EXPECT_EQ(stderrPipe->readFd(), -1);
}

} // namespace
