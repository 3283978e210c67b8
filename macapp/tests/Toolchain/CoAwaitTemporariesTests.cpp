// How gcc destroys the temporaries of an awaited coroutine call. The host
// builds its awaited calls in the shapes the first suite covers; each object
// there must be destroyed exactly once, whether the callee finishes at once,
// waits on the event loop or on a worker thread. The second suite pins the
// one shape gcc 12 gets wrong, so a change of compiler shows whether the rule
// in docs/ARCHITECTURE.md still holds. The same source also builds with
// AddressSanitizer, which stops the run at a double free or a use after free.

#include "Foundation/BackgroundWork.h"
#include "support/RunTask.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCoroTimer>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every live counted object by address, and what went wrong with any.
struct Ledger {
    std::mutex lock;
    std::set<const void *> live;
    int constructed = 0;
    int destroyed = 0;
    std::vector<std::string> faults;
};

Ledger &ledger()
{
    static Ledger instance;
    return instance;
}

// Enters the ledger when constructed and leaves it when destroyed; a
// destruction of an object that is not alive is recorded as a fault.
class Counted {
public:
    Counted() { enter(); }
    Counted(const Counted &other)
    {
        other.expectLive("copied from");
        enter();
    }
    Counted(Counted &&other) noexcept
    {
        other.expectLive("moved from");
        enter();
    }
    Counted &operator=(const Counted &) = delete;
    Counted &operator=(Counted &&) = delete;
    ~Counted() { leave(); }

    void expectLive(const char *what) const
    {
        std::lock_guard guard(ledger().lock);
        if (ledger().live.count(this) == 0)
            ledger().faults.push_back(std::string(what) + " an object that is not alive");
    }

private:
    void enter()
    {
        std::lock_guard guard(ledger().lock);
        ++ledger().constructed;
        if (!ledger().live.insert(this).second)
            ledger().faults.push_back("constructed over a live object");
    }
    void leave()
    {
        std::lock_guard guard(ledger().lock);
        ++ledger().destroyed;
        if (ledger().live.erase(this) == 0)
            ledger().faults.push_back("destroyed an object that is not alive");
    }
};

// Holds its text on the heap behind a shared_ptr, so a second destruction
// also releases twice, which AddressSanitizer reports.
class Tracked : public Counted {
public:
    explicit Tracked(std::string text)
        : m_text(std::make_shared<std::string>(std::move(text)))
    {
    }

    std::string text() const
    {
        expectLive("read");
        return m_text ? *m_text : std::string("<moved away>");
    }

private:
    std::shared_ptr<std::string> m_text;
};

// The long texts do not fit a small-string buffer, so they live on the heap.
const std::string kFirst = "the first text, longer than any small-string buffer";
const std::string kSecond = "the second text, longer than any small-string buffer";

enum class Suspension { none, eventLoop, workerThread };

// How the callee waits before it goes on: not at all, on a timer of the
// event loop, or on work on Qt's thread pool.
QCoro::Task<void> suspend(Suspension how)
{
    if (how == Suspension::eventLoop) {
        co_await QCoro::sleepFor(1ms);
    } else if (how == Suspension::workerThread) {
        QFuture<void> pause = QtConcurrent::run([] { std::this_thread::sleep_for(1ms); });
        co_await pause;
    }
}

QCoro::Task<std::string> readByValue(Tracked tracked, Suspension how)
{
    co_await suspend(how);
    co_return tracked.text();
}

QCoro::Task<std::string> readByReference(const Tracked &tracked, Suspension how)
{
    co_await suspend(how);
    co_return tracked.text();
}

QCoro::Task<std::string> readTwo(Tracked first, Tracked second, Suspension how)
{
    co_await suspend(how);
    co_return first.text() + second.text();
}

template <typename Work>
QCoro::Task<std::invoke_result_t<Work &>> callAfter(Work work, Suspension how)
{
    co_await suspend(how);
    co_return work();
}

QCoro::Task<qsizetype> lengthAfter(QString text, Suspension how)
{
    co_await suspend(how);
    co_return text.size();
}

// The shape of the host's process runs: an empty callback passed as {}.
QCoro::Task<std::string> readWithCallback(Tracked tracked, std::function<void(const QString &)> onLine, Suspension how)
{
    co_await suspend(how);
    if (onLine)
        onLine(QString::fromStdString(tracked.text()));
    co_return tracked.text();
}

QCoro::Task<std::string> throwAfter(Tracked tracked, Suspension how)
{
    co_await suspend(how);
    throw std::runtime_error(tracked.text());
}

QCoro::Task<std::pair<Tracked, int>> makePair(Suspension how)
{
    co_await suspend(how);
    co_return std::pair<Tracked, int>(Tracked(kFirst), 7);
}

// An aggregate, and a class with a constructor around the same member.
struct Holder {
    Tracked tracked;
};

struct Boxed {
    explicit Boxed(Tracked value)
        : tracked(std::move(value))
    {
    }
    Tracked tracked;
};

QCoro::Task<std::string> readHolder(Holder holder, Suspension how)
{
    co_await suspend(how);
    co_return holder.tracked.text();
}

QCoro::Task<std::string> readBoxed(Boxed boxed, Suspension how)
{
    co_await suspend(how);
    co_return boxed.tracked.text();
}

Holder makeHolder()
{
    return Holder{Tracked(kFirst)};
}

auto makeReader()
{
    return [tracked = Tracked(kSecond)] { return tracked.text(); };
}

const char *suspensionName(const ::testing::TestParamInfo<Suspension> &info)
{
    switch (info.param) {
    case Suspension::none:
        return "finishesAtOnce";
    case Suspension::eventLoop:
        return "waitsOnTheEventLoop";
    case Suspension::workerThread:
        return "waitsOnAWorkerThread";
    }
    return "";
}

class LedgerCase : public ::testing::TestWithParam<Suspension> {
protected:
    void SetUp() override
    {
        std::lock_guard guard(ledger().lock);
        ledger().live.clear();
        ledger().constructed = ledger().destroyed = 0;
        ledger().faults.clear();
    }

    // Qt's thread pool drops its copy of a finished work item after it has
    // reported the result, so the ledger is read once the pool is idle.
    void waitForThreadPool() { QThreadPool::globalInstance()->waitForDone(); }

    Suspension how() const { return GetParam(); }
};

class CoAwaitTemporaries : public LedgerCase {
protected:
    // Runs after every case: all objects made are gone, each exactly once.
    void TearDown() override
    {
        waitForThreadPool();
        std::lock_guard guard(ledger().lock);
        EXPECT_EQ(ledger().faults, std::vector<std::string>());
        EXPECT_TRUE(ledger().live.empty()) << ledger().live.size() << " objects never destroyed";
        EXPECT_EQ(ledger().constructed, ledger().destroyed);
        EXPECT_GT(ledger().constructed, 0) << "the case made no counted object";
    }
};

TEST_P(CoAwaitTemporaries, temporaryClassArguments)
{
    const Suspension how = this->how();
    auto awaiting = [how]() -> QCoro::Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        seen.push_back(co_await readByValue(Tracked(kFirst), how));
        seen.push_back(co_await readByReference(Tracked(kSecond), how));
        seen.push_back(co_await readTwo(Tracked(kFirst), Tracked(kSecond), how));
        // A temporary made from another temporary in the same expression.
        seen.push_back(co_await readByValue(Tracked(Tracked(kFirst).text() + "!"), how));
        seen.push_back(co_await readBoxed(Boxed(Tracked(kSecond)), how));
        seen.push_back(co_await readWithCallback(Tracked(kFirst), {}, how));
        // Aggregates and lambdas that a function made are not affected.
        seen.push_back(co_await readHolder(makeHolder(), how));
        seen.push_back(co_await callAfter(makeReader(), how));
        co_return seen;
    };
    auto task = awaiting();
    EXPECT_EQ(testsupport::runTask(std::move(task)),
              (std::vector<std::string>{kFirst, kSecond, kFirst + kSecond, kFirst + "!", kSecond, kFirst, kFirst,
                                        kSecond}));
}

// Counted cannot see QStrings; a double release of their shared data is
// what AddressSanitizer reports, and a wrong length shows a reused buffer.
TEST_P(CoAwaitTemporaries, temporaryQStringArguments)
{
    const Suspension how = this->how();
    auto awaiting = [how]() -> QCoro::Task<std::vector<qsizetype>> {
        std::vector<qsizetype> seen;
        const QString base = QString::fromStdString(kFirst);
        seen.push_back(co_await lengthAfter(base + QStringLiteral("/tail"), how));
        seen.push_back(co_await lengthAfter(QString::fromStdString(kSecond), how));
        seen.push_back(co_await lengthAfter(QStringLiteral("a literal"), how));
        // Gives the ledger something to check in this case too.
        seen.push_back(co_await lengthAfter(QString::fromStdString(Tracked(kFirst).text()), how));
        co_return seen;
    };
    auto task = awaiting();
    const auto first = static_cast<qsizetype>(kFirst.size());
    EXPECT_EQ(testsupport::runTask(std::move(task)),
              (std::vector<qsizetype>{first + 5, static_cast<qsizetype>(kSecond.size()), 9, first}));
}

// The form the host uses for lambdas and aggregates: built as a named local
// and moved or copied into the call, or the task itself made beforehand.
TEST_P(CoAwaitTemporaries, namedLambdasAndAggregates)
{
    const Suspension how = this->how();
    auto awaiting = [how]() -> QCoro::Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto reader = [tracked = Tracked(kFirst)] { return tracked.text(); };
        seen.push_back(co_await callAfter(reader, how));
        seen.push_back(co_await callAfter(std::move(reader), how));
        const QString text = QString::fromStdString(kSecond);
        auto shared = std::make_shared<Tracked>(kFirst);
        auto joined = [text, shared] { return text.toStdString() + shared->text(); };
        shared.reset();
        seen.push_back(co_await callAfter(std::move(joined), how));
        Holder holder{Tracked(kSecond)};
        seen.push_back(co_await readHolder(std::move(holder), how));
        auto task = callAfter(std::function<std::string()>([tracked = Tracked(kFirst)] { return tracked.text(); }), how);
        seen.push_back(co_await std::move(task));
        // A lambda without captures has nothing to destroy.
        seen.push_back(co_await callAfter([] { return Tracked(kSecond).text(); }, how));
        co_return seen;
    };
    auto task = awaiting();
    EXPECT_EQ(testsupport::runTask(std::move(task)),
              (std::vector<std::string>{kFirst, kFirst, kSecond + kFirst, kSecond, kFirst, kSecond}));
}

TEST_P(CoAwaitTemporaries, temporariesAroundTheAwaitInOneExpression)
{
    const Suspension how = this->how();
    auto awaiting = [how](bool pickFirst) -> QCoro::Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        // Temporaries on both sides of the suspension, and two awaits.
        seen.push_back(Tracked(kFirst).text() + co_await readByValue(Tracked(kSecond), how));
        seen.push_back(co_await readByValue(Tracked(kFirst), how) + co_await readByValue(Tracked(kSecond), how));
        // A conditional is safe while it picks among lvalues.
        seen.push_back(co_await readByValue(Tracked(pickFirst ? kFirst : kSecond), how));
        co_return seen;
    };
    auto task = awaiting(false);
    EXPECT_EQ(testsupport::runTask(std::move(task)),
              (std::vector<std::string>{kFirst + kSecond, kFirst + kSecond, kSecond}));
}

TEST_P(CoAwaitTemporaries, coReturnOfAnAwaitedTemporaryCall)
{
    const Suspension how = this->how();
    auto awaiting = [how]() -> QCoro::Task<std::string> { co_return co_await readByValue(Tracked(kFirst), how); };
    auto task = awaiting();
    EXPECT_EQ(testsupport::runTask(std::move(task)), kFirst);
}

TEST_P(CoAwaitTemporaries, errorOfACalleeBuiltFromTemporaries)
{
    const Suspension how = this->how();
    auto awaiting = [how]() -> QCoro::Task<std::string> {
        std::string message;
        try {
            co_await throwAfter(Tracked(kFirst), how);
        } catch (const std::runtime_error &error) {
            message = error.what();
        }
        co_return message + co_await readByValue(Tracked(kSecond), how);
    };
    auto task = awaiting();
    EXPECT_EQ(testsupport::runTask(std::move(task)), kFirst + kSecond);
}

TEST_P(CoAwaitTemporaries, structuredBindingsAcrossAwaits)
{
    const Suspension how = this->how();
    auto awaiting = [how]() -> QCoro::Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto [tracked, number] = co_await makePair(how);
        co_await suspend(how);
        seen.push_back(tracked.text() + std::to_string(number));

        // The shape of the setup run: step bodies held in a table, each
        // awaited while the loop's binding is alive.
        const std::map<int, std::function<QCoro::Task<std::string>()>> steps = {
            {1, [how, kept = Tracked(kFirst)] { return readByValue(kept, how); }},
            {2, [how, kept = Tracked(kSecond)] { return readByValue(kept, how); }},
        };
        for (const auto &[id, body] : steps) {
            auto step = body();
            seen.push_back(std::to_string(id) + co_await std::move(step));
            co_await suspend(how);
            seen.back() += std::to_string(id);
        }
        co_return seen;
    };
    auto task = awaiting();
    EXPECT_EQ(testsupport::runTask(std::move(task)),
              (std::vector<std::string>{kFirst + "7", "1" + kFirst + "1", "2" + kSecond + "2"}));
}

// The host's helper for blocking work and a bare QtConcurrent future, in the
// form the host awaits them.
TEST_P(CoAwaitTemporaries, backgroundWorkFromNamedLambdas)
{
    const Suspension how = this->how();
    auto awaiting = [how]() -> QCoro::Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        const QString path = QString::fromStdString(kFirst);
        auto work = [path, tracked = Tracked(kSecond)] { return path.toStdString() + tracked.text(); };
        auto background = runInBackground<std::string>(std::move(work));
        seen.push_back(co_await std::move(background));
        QFuture<std::string> future = QtConcurrent::run([tracked = Tracked(kFirst)] { return tracked.text(); });
        seen.push_back(co_await future);
        co_await suspend(how);
        co_return seen;
    };
    auto task = awaiting();
    EXPECT_EQ(testsupport::runTask(std::move(task)), (std::vector<std::string>{kFirst + kSecond, kFirst}));
}

INSTANTIATE_TEST_SUITE_P(Suspensions, CoAwaitTemporaries,
                         ::testing::Values(Suspension::none, Suspension::eventLoop, Suspension::workerThread),
                         suspensionName);

// Two shapes inside a full-expression that holds a co_await. An aggregate
// initialised in place (a lambda with captures is one): gcc 12 copies it bit
// for bit into a second place, moves the callee's argument from that copy and
// destroys both. A conditional whose operands are temporaries of class type:
// gcc 12 constructs both operands and destroys the chosen one twice. Only
// Counted members (no heap) are used here, so the faulty destruction is
// counted instead of corrupting the heap.
QCoro::Task<int> countAfter(Counted counted, Suspension how)
{
    co_await suspend(how);
    counted.expectLive("read");
    co_return 1;
}

struct CountedHolder {
    Counted counted;
};

QCoro::Task<int> countHolderAfter(CountedHolder holder, Suspension how)
{
    co_await suspend(how);
    holder.counted.expectLive("read");
    co_return 1;
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
constexpr int kExtraDestructionsPerTemporary = 1;
#else
constexpr int kExtraDestructionsPerTemporary = 0;
#endif

using MiscompiledTemporariesInAwait = LedgerCase;

TEST_P(MiscompiledTemporariesInAwait, areDestroyedOnceMoreThanMadeUnderGcc12)
{
    struct Shape {
        const char *name;
        std::function<QCoro::Task<int>(Suspension)> awaiting;
    };
    const std::vector<Shape> shapes = {
        {"lambda with a capture, passed",
         [](Suspension how) -> QCoro::Task<int> {
             co_return co_await callAfter([counted = Counted()] { return 1; }, how);
         }},
        {"braced aggregate, passed",
         [](Suspension how) -> QCoro::Task<int> { co_return co_await countHolderAfter(CountedHolder{Counted()}, how); }},
        {"aggregate from {}, passed",
         [](Suspension how) -> QCoro::Task<int> { co_return co_await countHolderAfter({}, how); }},
        {"lambda with a capture, only called",
         [](Suspension how) -> QCoro::Task<int> {
             co_return co_await countAfter(Counted(), how) + [counted = Counted()] { return 0; }();
         }},
        {"conditional between two temporaries",
         [](Suspension how) -> QCoro::Task<int> {
             const bool pickFirst = how == Suspension::none;
             co_return co_await countAfter(pickFirst ? Counted() : Counted(), how);
         }},
    };
    for (const Shape &shape : shapes) {
        SetUp();
        auto task = shape.awaiting(how());
        EXPECT_EQ(testsupport::runTask(std::move(task)), 1) << shape.name;
        waitForThreadPool();
        std::lock_guard guard(ledger().lock);
        EXPECT_EQ(ledger().destroyed - ledger().constructed, kExtraDestructionsPerTemporary) << shape.name;
        EXPECT_TRUE(ledger().live.empty()) << shape.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Suspensions, MiscompiledTemporariesInAwait,
                         ::testing::Values(Suspension::none, Suspension::eventLoop, Suspension::workerThread),
                         suspensionName);

} // namespace
