/*
 * Checks that cancelling a token cuts a pending sleep short with CancelledError, and that a
 * callback registered on an already cancelled token runs at once and is not run again by a second
 * cancel.
 */
#include "Foundation/Cancellation.h"
#include "Foundation/Errors.h"

#include "support/RunTask.h"

using testsupport::runTask;
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(CancellationTest, SleepEndsAsSoonAsTheTokenIsCancelled)
{
    CancellationToken token;
    // The lambda cancels its own copy; copies share one state, so the sleep sees it.
    QTimer::singleShot(50ms, [token]() mutable { token.cancel(); });
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_THROW(runTask(cancellableSleep(10s, token)), CancelledError);
    EXPECT_LT(elapsed.elapsed(), 2000);
}

TEST(CancellationTest, RegistrationAfterCancelRunsAtOnce)
{
    CancellationToken token;
    token.cancel();
    int calls = 0;
    const CancellationToken::Registration registration = token.onCancel([&calls] { ++calls; });
    EXPECT_EQ(calls, 1);
    token.cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(token.throwIfCancelled(), CancelledError);
}
