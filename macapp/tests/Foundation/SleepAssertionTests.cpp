// A sleep assertion holds the system's hold from creation until the first
// release, and gives it back exactly once.
#include "Foundation/SleepAssertion.h"
#include "Platform/LinuxSleepInhibitor.h"
#include "support/FakeSleepInhibitor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Drives SleepAssertion against a FakeSleepInhibitor that records the reason of each request and
// the id of each hold given back; its constructor argument decides whether requests are granted.
// The inhibitor is shared, so a test can still read those records once the assertion is gone. The
// last test uses the real Linux inhibitor instead.
const QString kReason = QStringLiteral("Orvane is downloading and installing Haltech NSP");

TEST(SleepAssertion, AGrantedHoldLastsUntilTheFirstRelease)
{
    auto inhibitor = std::make_shared<FakeSleepInhibitor>(true);
    SleepAssertion assertion(kReason, inhibitor);
    EXPECT_TRUE(assertion.isActive());
    EXPECT_EQ(inhibitor->reasons(), QStringList{kReason});
    EXPECT_TRUE(inhibitor->released().empty());

    assertion.release();
    EXPECT_FALSE(assertion.isActive());
    assertion.release();
    // Comparing the whole list checks both that the right id was given back and that the second
    // release added nothing.
    EXPECT_EQ(inhibitor->released(), std::vector<int>{inhibitor->lastId()});
}

TEST(SleepAssertion, DestroyingItReleasesTheHoldOnceAlsoAfterARelease)
{
    auto inhibitor = std::make_shared<FakeSleepInhibitor>(true);
    {
        SleepAssertion assertion(kReason, inhibitor);
    }
    EXPECT_EQ(inhibitor->released(), std::vector<int>{inhibitor->lastId()});

    {
        SleepAssertion assertion(kReason, inhibitor);
        assertion.release();
    }
    // The records add up over both blocks: one hold from the first and one from this, where the
    // destructor follows an explicit release.
    EXPECT_EQ(inhibitor->released().size(), 2u);
}

TEST(SleepAssertion, ARefusedHoldIsInactiveAndReleasingItCallsNothing)
{
    auto inhibitor = std::make_shared<FakeSleepInhibitor>(false);
    {
        SleepAssertion assertion(kReason, inhibitor);
        EXPECT_FALSE(assertion.isActive());
        assertion.release();
    }
    // The request was made and turned down; with no hold there is no id to give back, either on
    // release or on destruction.
    EXPECT_EQ(inhibitor->reasons(), QStringList{kReason});
    EXPECT_TRUE(inhibitor->released().empty());
}

TEST(SleepAssertion, ReleasesRacingOnManyThreadsGiveTheHoldBackOnce)
{
    auto inhibitor = std::make_shared<FakeSleepInhibitor>(true);
    for (int round = 0; round < 50; ++round) {
        // Four threads and then the destructor all try to release, 250 attempts over 50 rounds for
        // 50 holds. The joins must come before the round ends, because the threads use the
        // assertion by reference.
        auto assertion = std::make_unique<SleepAssertion>(kReason, inhibitor);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] { assertion->release(); });
        for (std::thread &t : threads)
            t.join();
    }
    EXPECT_EQ(inhibitor->released().size(), 50u);
}

// Relies on running where no system bus can be reached.
TEST(SleepAssertion, WithoutASystemBusTheSystemHoldIsSimplyNotGranted)
{
    SleepAssertion assertion(QStringLiteral("Haltech NSP is running"), LinuxSleepInhibitor::system());
    EXPECT_FALSE(assertion.isActive());
    assertion.release();
}

} // namespace
