// The termination signals, sent for real to the test's own process: each is
// reported on the event loop and the process lives on, the earlier handlers
// come back afterwards, and a child started meanwhile still ends on SIGTERM.
#include "Platform/TerminationSignals.h"
#include "support/WaitUntil.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace {

using testsupport::waitUntil;

std::atomic<int> s_sentinelCalls{0};
extern "C" void sentinelHandler(int)
{
    ++s_sentinelCalls;
}

TEST(TerminationSignals, EachIsReportedOnTheEventLoopAndTheProcessLivesOn)
{
    TerminationSignals taken;
    ASSERT_TRUE(taken.isActive()) << taken.problem().toStdString();
    QList<int> received;
    QObject::connect(&taken, &TerminationSignals::received, [&](int number) { received.append(number); });

    const QList<int> sent = {SIGTERM, SIGINT, SIGHUP, SIGTERM};
    for (int number : sent)
        ASSERT_EQ(::kill(::getpid(), number), 0);
    EXPECT_TRUE(waitUntil([&] { return received.size() == sent.size(); }));
    EXPECT_EQ(received, sent);

    // A second taker while the first holds them takes nothing.
    TerminationSignals second;
    EXPECT_FALSE(second.isActive());
    EXPECT_FALSE(second.problem().isEmpty());
}

TEST(TerminationSignals, TheEarlierHandlersComeBackAndChildrenEndOnSIGTERM)
{
    struct sigaction sentinel {};
    sentinel.sa_handler = sentinelHandler;
    sigemptyset(&sentinel.sa_mask);
    struct sigaction before[3];
    const int numbers[3] = {SIGTERM, SIGINT, SIGHUP};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(::sigaction(numbers[i], &sentinel, &before[i]), 0);
    {
        TerminationSignals taken;
        ASSERT_TRUE(taken.isActive());
        // A program started while the signals are taken has the default
        // disposition: SIGTERM ends it.
        QProcess child;
        child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -TERM $$; exit 3")});
        ASSERT_TRUE(child.waitForFinished(10000));
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << "exit code " << child.exitCode();
    }
    for (int number : numbers)
        ASSERT_EQ(::kill(::getpid(), number), 0);
    EXPECT_TRUE(waitUntil([] { return s_sentinelCalls.load() == 3; })) << s_sentinelCalls.load();
    for (int i = 0; i < 3; ++i)
        ::sigaction(numbers[i], &before[i], nullptr);

    // Once the first is gone, another may take them.
    TerminationSignals later;
    EXPECT_TRUE(later.isActive());
}

} // namespace
