// The fake the server's tests stand in for the dialog with: it must answer
// in the order it was scripted and keep a held answer back, as a dialog the
// user has not closed yet would.
#include "support/FakeFileDialogPresenter.h"
#include "support/RunTask.h"

#include <QCoro/QCoroTimer>
#include <gtest/gtest.h>

#include <chrono>

namespace {

// Pins down how the fake dialog picks its answers and how it holds one back. Answers are told
// apart by status and filterIndex: a test gives each call a number and reads from the response
// whether it came from the queue, the function or the default. The presented tasks are finished
// through runTask, which also lets a held one be watched for a while.
NativeFileDialogRequest request(qint64 filterIndex)
{
    NativeFileDialogRequest r;
    r.token = QStringLiteral("0123456789abcdef0123456789abcdef");
    r.filterIndex = filterIndex;
    return r;
}

NativeFileDialogResponse answered(const QString &status, qint64 filterIndex)
{
    NativeFileDialogResponse r;
    r.status = status;
    r.filterIndex = filterIndex;
    return r;
}

// Takes the task by reference and only looks at it, so the caller can still await it afterwards.
QCoro::Task<bool> finishesWithin(QCoro::Task<NativeFileDialogResponse> &task, std::chrono::milliseconds wait)
{
    co_await QCoro::sleepFor(wait);
    co_return task.isReady();
}

TEST(FakeFileDialogPresenter, AnswersFromTheQueueThenTheFunctionThenCancels)
{
    FakeFileDialogPresenter fake;
    const FileDialogPresenter present = fake.presenter();
    const WinePathMapper mapper(QStringLiteral("/nowhere/prefix"), QStringLiteral("demo"));
    fake.enqueue(answered(QStringLiteral("ok"), 1));
    fake.answerWith([](const NativeFileDialogRequest &r, const WinePathMapper &) {
        return answered(QStringLiteral("ok"), r.filterIndex + 10);
    });

    // The three sources give different numbers: the queue its own 1 although 3 was asked, the
    // function 3 + 10 = 13, and without either the answer is cancelled with the request's 4.
    EXPECT_EQ(testsupport::runTask(present(request(3), mapper)), answered("ok", 1));
    EXPECT_EQ(testsupport::runTask(present(request(3), mapper)), answered("ok", 13));
    fake.answerWith(nullptr);
    EXPECT_EQ(testsupport::runTask(present(request(4), mapper)), answered("cancelled", 4));

    ASSERT_EQ(fake.requests().size(), 3u);
    EXPECT_EQ(fake.requests()[2], request(4));
    EXPECT_EQ(fake.pathMappers()[0].prefixDirectory(), "/nowhere/prefix");
}

TEST(FakeFileDialogPresenter, AHeldAnswerWaitsUntilReleased)
{
    FakeFileDialogPresenter fake;
    fake.hold();
    QCoro::Task<NativeFileDialogResponse> task =
        fake.presenter()(request(0), WinePathMapper(QStringLiteral("/p"), QStringLiteral("demo")));
    EXPECT_FALSE(testsupport::runTask(finishesWithin(task, std::chrono::milliseconds(50))));
    EXPECT_EQ(fake.openDialogs(), 1);

    fake.release();
    // Nothing was queued, so the released dialog gives the default: cancelled, with the request's
    // filterIndex 0.
    EXPECT_EQ(testsupport::runTask(std::move(task)), answered("cancelled", 0));
    EXPECT_EQ(fake.openDialogs(), 0);
}

} // namespace
