// ChildProcess and ChildPipe against real children started through /bin/sh:
// the pipes, the exit report, terminate-then-kill and the waits in virtual
// time, no signal once a child is reaped, and no zombie or descriptor left.

#include "Foundation/ChildProcess.h"

#include "support/ClockDriver.h"
#include "support/RunTask.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using testsupport::runTask;
using testsupport::turnEventLoop;
using testsupport::waitUntil;

// Builds a launch that runs the script through sh -c, with PATH as its only environment entry. No
// pipe is set, so each test adds just the ones it needs.
ChildProcess::Launch shell(const QString &script)
{
    ChildProcess::Launch launch;
    launch.executable = QStringLiteral("/bin/sh");
    launch.arguments = {QStringLiteral("-c"), script};
    launch.environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}};
    return launch;
}

// What a child's exit report said, and how often it came.
struct ExitRecord {
    // A count rather than a flag, so that a repeated report shows up as 2.
    int reports = 0;
    quint64 identity = 0;
    qint32 pid = 0;
    // Stays empty until a report has come, so a status of 0 cannot be mistaken for no report.
    std::optional<qint32> status;
};

// The handler owns a share of the record and copies the values out during the call. A test can
// therefore drop its ChildProcess and still read what was reported.
ChildProcess::ExitHandler recording(const std::shared_ptr<ExitRecord> &record)
{
    return [record](const ChildProcess &process) {
        ++record->reports;
        record->identity = process.identity();
        record->pid = process.pid();
        record->status = process.terminationStatus();
    };
}

// A failed start is only a non-fatal failure here and still returns null, so callers must
// ASSERT_TRUE the result before they use it.
std::shared_ptr<ChildProcess> startChild(const ChildProcess::Launch &launch, ChildProcess::ExitHandler onExit = {})
{
    int error = 0;
    std::shared_ptr<ChildProcess> process = ChildProcess::start(launch, std::move(onExit), error);
    EXPECT_TRUE(process) << std::strerror(error);
    return process;
}

// Everything the pipe's read end brings, read on the event loop.
std::shared_ptr<QByteArray> collect(ChildPipe &pipe)
{
    // The buffer is shared with the read handler, so it stays valid even when the caller discards
    // the returned pointer. It fills while the event loop turns, which is why tests wait for its
    // content instead of comparing at once.
    auto bytes = std::make_shared<QByteArray>();
    pipe.startReading([bytes](QByteArrayView chunk) { bytes->append(chunk); });
    return bytes;
}

// Gone from the process table: reaped, not a zombie.
bool processGone(qint32 pid)
{
    // A zombie keeps its /proc entry until its parent has waited for it, so a missing entry shows
    // that the wait took place.
    return !QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

// Listing the folder can itself take a descriptor, so the number only means something against
// another count taken the same way. QDir::System is needed for pipes and sockets to be listed.
int openDescriptorCount()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// WNOWAIT leaves a finished child waitable, so looking does not reap it. With children that still
// run, WNOHANG returns 0 and si_pid stays 0; with no children at all waitid() fails. Both give
// false.
bool hasUnreapedChild()
{
    siginfo_t info{};
    const int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    return waited == 0 && info.si_pid != 0;
}

// Without a pipe of its own, standard error shares the one for standard output, so the merged case
// expects "out\nerr\n" in a single buffer.
TEST(ChildProcessPipes, OutputGoesToOnePipeOrTwo)
{
    struct Case {
        const char *name;
        bool separateError;
        QByteArray output;
        QByteArray error;
    };
    for (const Case &c : {Case{"merged", false, "out\nerr\n", {}}, Case{"separate", true, "out\n", "err\n"}}) {
        SCOPED_TRACE(c.name);
        ChildProcess::Launch launch = shell(QStringLiteral("echo out; echo err >&2"));
        launch.standardOutput = std::make_shared<ChildPipe>();
        if (c.separateError)
            launch.standardError = std::make_shared<ChildPipe>();
        const auto output = collect(*launch.standardOutput);
        // In the merged case this buffer is never written and stays empty, so the same comparison
        // below serves both cases.
        const auto error = c.separateError ? collect(*launch.standardError) : std::make_shared<QByteArray>();
        const auto exit = std::make_shared<ExitRecord>();
        const std::shared_ptr<ChildProcess> process = startChild(launch, recording(exit));
        ASSERT_TRUE(process);
        // The host keeps only its own ends, so the output reaches its end.
        EXPECT_EQ(launch.standardOutput->writeFd(), -1);
        // The exit report and the last output reach the event loop independently and in no fixed
        // order, so each gets its own wait.
        ASSERT_TRUE(waitUntil([&] { return exit->reports == 1; }));
        ASSERT_TRUE(waitUntil([&] { return *output == c.output && *error == c.error; })) << output->constData();
        EXPECT_EQ(exit->status, 0);
    }
}

TEST(ChildProcessPipes, StandardInputStaysOpenWhileTheHostHoldsItAndIsNullWithoutAPipe)
{
    // After the first line, cat blocks until its input ends, so "eof" can only be printed once the
    // last write end of the pipe is closed.
    ChildProcess::Launch launch = shell(QStringLiteral("read line; echo \"got $line\"; cat >/dev/null; echo eof"));
    const auto input = std::make_shared<ChildPipe>();
    launch.standardInput = input;
    launch.standardOutput = std::make_shared<ChildPipe>();
    const auto output = collect(*launch.standardOutput);
    const std::shared_ptr<ChildProcess> process = startChild(launch);
    ASSERT_TRUE(process);
    // Starting the child closed the host's copy of the end that the child reads from.
    EXPECT_EQ(input->readFd(), -1);
    ASSERT_EQ(::write(input->writeFd(), "hello\n", 6), 6);
    ASSERT_TRUE(waitUntil([&] { return *output == "got hello\n"; })) << output->constData();
    // Gives an input that was closed too early time to show: cat would end, the script would
    // finish, and isRunning() would turn false.
    turnEventLoop(200);
    EXPECT_TRUE(process->isRunning()) << "the child's input ended while the host held it";
    input->closeWrite();
    ASSERT_TRUE(waitUntil([&] { return !process->isRunning(); }));
    EXPECT_TRUE(waitUntil([&] { return *output == "got hello\neof\n"; })) << output->constData();
    EXPECT_EQ(process->terminationStatus(), 0);

    // Without a pipe the child reads /dev/null: at its end at once.
    const std::shared_ptr<ChildProcess> alone = startChild(shell(QStringLiteral("read line || exit 7")));
    ASSERT_TRUE(alone);
    ASSERT_TRUE(waitUntil([&] { return !alone->isRunning(); }));
    // At end of input, read fails and the right side of || runs, which gives 7. Had read got a
    // line, the script would have ended with 0.
    EXPECT_EQ(alone->terminationStatus(), 7);
}

TEST(ChildProcessStart, AProgramThatCannotStartGivesItsErrorAndTheHostKeepsOnlyItsEnds)
{
    // The empty script does not matter, since the executable is replaced by a path that does not
    // exist.
    ChildProcess::Launch launch = shell({});
    launch.executable = QStringLiteral("/nonexistent/program");
    launch.standardInput = std::make_shared<ChildPipe>();
    launch.standardOutput = std::make_shared<ChildPipe>();
    int error = 0;
    // A failed start returns null and puts the errno value into error; no exit handler is needed
    // because no child exists.
    EXPECT_EQ(ChildProcess::start(launch, {}, error), nullptr);
    EXPECT_EQ(error, ENOENT);
    // The child's ends are closed even though no child took them over, while the host's ends stay
    // open and remain the caller's to close.
    EXPECT_EQ(launch.standardInput->readFd(), -1);
    EXPECT_GE(launch.standardInput->writeFd(), 0);
    EXPECT_EQ(launch.standardOutput->writeFd(), -1);
    EXPECT_GE(launch.standardOutput->readFd(), 0);
}

TEST(ChildProcessExit, IsReportedOnceOnTheEventLoopAfterTheCallThatFoundIt)
{
    struct Case {
        const char *script;
        qint32 status;
    };
    // A child ended by a signal has the bare signal number as its status, so SIGTERM gives 15, in
    // the same field that holds 3 after "exit 3".
    for (const Case &c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -TERM $$", SIGTERM},
                          Case{"kill -KILL $$", SIGKILL}}) {
        SCOPED_TRACE(c.script);
        const auto exit = std::make_shared<ExitRecord>();
        const std::shared_ptr<ChildProcess> process = startChild(shell(QString::fromLatin1(c.script)), recording(exit));
        ASSERT_TRUE(process);
        // Looked at without the event loop: the look reaps, the report waits.
        QElapsedTimer timer;
        timer.start();
        // isRunning() does the reaping itself. The loop sleeps without turning the event loop, so
        // the exit is found while no report can be delivered yet; five seconds bound it if the
        // child hangs.
        while (process->isRunning() && timer.elapsed() < 5000)
            QThread::msleep(5);
        ASSERT_FALSE(process->isRunning());
        EXPECT_EQ(process->terminationStatus(), c.status);
        // Zero shows that the handler is not called from inside isRunning(), so a caller need not
        // expect its own handler to run during that call.
        EXPECT_EQ(exit->reports, 0);
        ASSERT_TRUE(waitUntil([&] { return exit->reports > 0; }));
        // Turns the loop a little longer after the first report, so that a second one would have
        // time to arrive and raise the count to 2.
        turnEventLoop(50);
        EXPECT_EQ(exit->reports, 1);
        EXPECT_EQ(exit->identity, process->identity());
        EXPECT_EQ(exit->pid, process->pid());
        EXPECT_EQ(exit->status, c.status);
    }
}

TEST(ChildProcessExit, AChildLetGoOfIsReapedAndKeepsItsOutputPipeOpen)
{
    // It writes only after the host has let go of it and of its pipe: a
    // closed pipe would end it with SIGPIPE.
    ChildProcess::Launch launch = shell(QStringLiteral("sleep 0.3; echo late; exit 5"));
    launch.standardOutput = std::make_shared<ChildPipe>();
    const auto exit = std::make_shared<ExitRecord>();
    std::shared_ptr<ChildProcess> process = startChild(launch, recording(exit));
    ASSERT_TRUE(process);
    // Taken before the handle goes, because the process table is checked by this id at the end.
    const qint32 pid = process->pid();
    process.reset();
    launch.standardOutput.reset();
    ASSERT_TRUE(waitUntil([&] { return exit->reports == 1; }));
    // A status of 5 means the late echo succeeded. With the read end closed, SIGPIPE would have
    // ended the shell and its number would stand here instead.
    EXPECT_EQ(exit->status, 5);
    EXPECT_TRUE(processGone(pid));
}

// A child that ignores SIGTERM, and one that ends on it; each says "ready"
// once its signal handling is set.
std::shared_ptr<ChildProcess> startReadyChild(bool ignoresTerm)
{
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores
    // SIGTERM too. Because exec keeps the process id, signals reach the sleep itself and not a
    // shell waiting for it.
    const QString trap = ignoresTerm ? QStringLiteral("trap '' TERM; ") : QString();
    ChildProcess::Launch launch = shell(trap + QStringLiteral("echo ready; exec sleep 60"));
    launch.standardOutput = std::make_shared<ChildPipe>();
    const auto output = collect(*launch.standardOutput);
    std::shared_ptr<ChildProcess> process = startChild(launch);
    // Without this wait a SIGTERM could arrive before the trap is set and end the child that is
    // meant to be stubborn.
    EXPECT_TRUE(waitUntil([&] { return *output == "ready\n"; }));
    return process;
}

TEST(ChildProcessTermination, TheKillFollowsTheTermOnceTheGraceHasPassedOnTheClock)
{
    const auto clock = std::make_shared<ManualClock>();
    const std::shared_ptr<ChildProcess> stubborn = startReadyChild(true);
    ASSERT_TRUE(stubborn);
    // Both calls are made before the event loop turns again; the single pending sleeper below
    // shows that the second joined the wait already under way.
    stubborn->terminateThenKill(clock, 1s);
    stubborn->terminateThenKill(clock, 1s);
    EXPECT_EQ(clock->pendingSleepers(), 1) << "a second call schedules no second kill";
    // Real time passes here but the manual clock stands still, so a kill timed by real time would
    // be noticed.
    turnEventLoop(200);
    EXPECT_TRUE(stubborn->isRunning());
    // One millisecond short of the 1 s grace, the child must still run; the next advance makes 999
    // + 1 = 1000 ms and lets the kill go out.
    clock->advance(999ms);
    turnEventLoop(100);
    EXPECT_TRUE(stubborn->isRunning());
    clock->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return !stubborn->isRunning(); }));
    EXPECT_EQ(stubborn->terminationStatus(), SIGKILL);

    // A child that ends on the SIGTERM ends the kill's wait with it.
    const std::shared_ptr<ChildProcess> willing = startReadyChild(false);
    ASSERT_TRUE(willing);
    // The clock is shared with the first half of the test, so the sum of finished sleeps is noted
    // here and compared instead of being expected to be zero.
    const auto slept = clock->totalSlept();
    willing->terminateThenKill(clock, 1s);
    // Both conditions are needed: the child's end and the cancelling of the pending kill can come
    // in different turns of the event loop.
    ASSERT_TRUE(waitUntil([&] { return !willing->isRunning() && clock->pendingSleepers() == 0; }));
    EXPECT_EQ(willing->terminationStatus(), SIGTERM);
    EXPECT_EQ(clock->totalSlept(), slept);
}

TEST(ChildProcessTermination, AWaitEndsAtTheExitOrAfterItsTimeOnTheClock)
{
    const auto clock = std::make_shared<ManualClock>();
    // Nobody moves the clock: only the child's end can finish the wait.
    const std::shared_ptr<ChildProcess> quick = startChild(shell(QStringLiteral("sleep 0.2")));
    ASSERT_TRUE(quick);
    // The last two arguments are the time limit and the gap between looks. With the clock at rest
    // neither can pass, so the wait must be woken by the exit itself.
    EXPECT_TRUE(runTask(ChildProcess::waitForExit(quick, clock, 2h, 1h)));
    EXPECT_EQ(clock->monotonicNow().time_since_epoch(), Clock::TimePoint::duration::zero());
    // A null process counts as already ended, so callers can wait without checking for one.
    EXPECT_TRUE(runTask(ChildProcess::waitForExit(nullptr, clock, 1s, 100ms)));

    // From here on the clock is moved for whoever sleeps on it, which the timeouts below need in
    // order to run out. It is created only now because the first wait relies on a clock at rest.
    testsupport::ClockDriver driver(*clock);
    const std::shared_ptr<ChildProcess> stubborn = startReadyChild(true);
    ASSERT_TRUE(stubborn);
    const auto before = clock->totalSlept();
    EXPECT_FALSE(runTask(ChildProcess::waitForExit(stubborn, clock, 1s, 100ms)));
    // Ten sleeps of 100 ms make exactly 1 s; one look too many would add another 100 ms to the
    // sum.
    EXPECT_EQ(clock->totalSlept() - before, 1s) << "ten looks, 100 ms apart";

    // False means that the child outlived the 800 ms grace, not that it is still alive for good:
    // the SIGKILL follows, and the exit is then awaited separately.
    EXPECT_FALSE(runTask(ChildProcess::terminateWithin(stubborn, clock, 800ms, 40ms)));
    ASSERT_TRUE(waitUntil([&] { return !stubborn->isRunning(); }));
    EXPECT_EQ(stubborn->terminationStatus(), SIGKILL);

    // A grace far longer than the child takes to end on the SIGTERM, however
    // busy the machine.
    const std::shared_ptr<ChildProcess> willing = startReadyChild(false);
    ASSERT_TRUE(willing);
    EXPECT_TRUE(runTask(ChildProcess::terminateWithin(willing, clock, 1h, 1s)));
    EXPECT_EQ(willing->terminationStatus(), SIGTERM);
}

TEST(ChildProcessSignals, NothingIsSentOnceTheChildIsReaped)
{
    const auto clock = std::make_shared<ManualClock>();
    const std::shared_ptr<ChildProcess> process = startChild(shell(QStringLiteral("exit 0")));
    ASSERT_TRUE(process);
    // Before the reaping a signal reaches the child, even as a zombie; the
    // event loop stays still, so nothing reaps it meanwhile.
    QElapsedTimer timer;
    timer.start();
    siginfo_t info{};
    // WNOWAIT watches for the exit without collecting it, so the child stays a zombie and keeps
    // its id. A plain wait here would reap it behind the back of ChildProcess.
    while (::waitid(P_PID, id_t(process->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0
           && timer.elapsed() < 5000)
        QThread::msleep(5);
    ASSERT_NE(info.si_pid, 0) << "the child did not end";
    // Signal 0 delivers nothing and only asks whether the process exists, which is still true of a
    // zombie.
    EXPECT_TRUE(process->sendSignal(0));
    // This call reaps the child, and from here on the signals must be refused.
    ASSERT_FALSE(process->isRunning());
    // Its id is free for another process now; nothing goes to it.
    for (const int signalNumber : {0, SIGTERM, SIGKILL})
        EXPECT_FALSE(process->sendSignal(signalNumber)) << signalNumber;
    // No sleeper may be left behind, since a delayed kill would be aimed at an id that may belong
    // to another process by then.
    process->terminateThenKill(clock, 1s);
    EXPECT_EQ(clock->pendingSleepers(), 0);
    // Nobody advances this clock, so the call can only return by seeing that the child has already
    // ended.
    EXPECT_TRUE(runTask(ChildProcess::terminateWithin(process, clock, 1s, 100ms)));
}

TEST(ChildProcessReaping, ManyChildrenLeaveNoZombieAndNoDescriptor)
{
    // Warm up whatever the event loop opens once.
    {
        const auto exit = std::make_shared<ExitRecord>();
        ChildProcess::Launch launch = shell(QStringLiteral("echo warm"));
        launch.standardOutput = std::make_shared<ChildPipe>();
        // The returned buffer is dropped on purpose: the handler holds its own share, and only the
        // reading matters here.
        collect(*launch.standardOutput);
        ASSERT_TRUE(startChild(launch, recording(exit)));
        ASSERT_TRUE(waitUntil([&] { return exit->reports == 1; }));
    }
    // Deletes the objects queued with deleteLater() right away, so that descriptors they may still
    // hold are not counted in the baseline. The same is done before the second count.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int before = openDescriptorCount();

    constexpr int kChildren = 200;
    const auto exit = std::make_shared<ExitRecord>();
    // Each round makes two pipes and one child and drops its handles at the end, so one descriptor
    // lost per child would raise the final count by 200.
    for (int i = 0; i < kChildren; ++i) {
        ChildProcess::Launch launch = shell(QStringLiteral("echo %1").arg(i));
        launch.standardInput = std::make_shared<ChildPipe>();
        launch.standardOutput = std::make_shared<ChildPipe>();
        collect(*launch.standardOutput);
        // Let go of at once: each reaps itself.
        ASSERT_TRUE(startChild(launch, recording(exit)));
    }
    // All children share one record, so its count reaches 200 only when each has been reported.
    // The longer limit allows for that many processes.
    ASSERT_TRUE(waitUntil([&] { return exit->reports == kChildren; }, 30000)) << exit->reports;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(openDescriptorCount(), before);
    EXPECT_FALSE(hasUnreapedChild());
}

TEST(ChildPipeReading, EndOfFileLetsTheHandlerGoAndReadingNowNeedsNoEventLoop)
{
    ChildPipe pipe;
    ASSERT_TRUE(pipe.isValid());
    QByteArray seen;
    pipe.startReading([&seen](QByteArrayView chunk) { seen.append(chunk); });
    ASSERT_EQ(::write(pipe.writeFd(), "now", 3), 3);
    // Hands over the waiting bytes within the call; the event loop has not turned since the write.
    pipe.readAvailableNow();
    EXPECT_EQ(seen, "now");

    // Once this lambda returns, the handler's closure is the sole owner of the state, so the weak
    // pointer expires exactly when the pipe lets go of the handler.
    const std::weak_ptr<int> handlerState = [&] {
        auto state = std::make_shared<int>(0);
        pipe.startReading([state, &seen](QByteArrayView chunk) { seen.append(chunk); });
        return std::weak_ptr<int>(state);
    }();
    ASSERT_EQ(::write(pipe.writeFd(), " later", 6), 6);
    // Closing right after the write leaves " later" in the pipe, and the bytes must be delivered
    // before the end of file releases the handler.
    pipe.closeWrite();
    EXPECT_TRUE(waitUntil([&] { return handlerState.expired(); }));
    EXPECT_EQ(seen, "now later");
}

TEST(ChildPipeReading, FinishingOnePipeClosesTheGateItShares)
{
    const auto gate = std::make_shared<PipeReadGate>();
    ChildPipe first;
    ChildPipe second;
    QByteArray fromFirst;
    QByteArray fromSecond;
    first.startReading([&](QByteArrayView chunk) { fromFirst.append(chunk); }, gate);
    second.startReading([&](QByteArrayView chunk) { fromSecond.append(chunk); }, gate);
    // Shows first that the second pipe does deliver while the gate is open; otherwise the silence
    // at the end would prove nothing.
    ASSERT_EQ(::write(second.writeFd(), "before", 6), 6);
    ASSERT_TRUE(waitUntil([&] { return fromSecond == "before"; }));

    ASSERT_EQ(::write(first.writeFd(), "0123456789", 10), 10);
    // Of the ten bytes the first four are returned and the other six dropped. The event loop has
    // not turned since the write, so the reader cannot have taken them earlier.
    EXPECT_EQ(first.finishReading(4), "0123");
    EXPECT_EQ(first.readFd(), -1);
    EXPECT_TRUE(fromFirst.isEmpty()) << "the rest is drained, not handed to the reader";
    ASSERT_EQ(::write(second.writeFd(), "after", 5), 5);
    turnEventLoop(200);
    // Neither the event loop nor a direct read delivers "after", because the closed gate holds for
    // both ways of reading.
    second.readAvailableNow();
    EXPECT_EQ(fromSecond, "before");
}

TEST(ChildPipeReading, DrainingReadsOnlyWhatIsThereWithoutBlocking)
{
    EXPECT_TRUE(ChildPipe::drainAvailableNonBlocking(-1, 100).isEmpty());

    int fds[2];
    // A bare pipe with its write end open: an ordinary read on it would block until data came.
    ASSERT_EQ(::pipe(fds), 0);
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(ChildPipe::drainAvailableNonBlocking(fds[0], 100).isEmpty());
    EXPECT_LT(clock.elapsed(), 1000) << "an empty pipe is not waited on";

    const QByteArray data(10000, 'z');
    // 10000 bytes fit into a pipe's default capacity on Linux, so this write does not block
    // although nobody reads yet.
    ASSERT_EQ(::write(fds[1], data.constData(), data.size()), data.size());
    // The limit of 5000 leaves the other half in the pipe. The next call asks for far more than
    // that and gets just the remaining 5000.
    EXPECT_EQ(ChildPipe::drainAvailableNonBlocking(fds[0], 5000), data.left(5000));
    EXPECT_EQ(ChildPipe::drainAvailableNonBlocking(fds[0], 100000), data.left(5000));
    EXPECT_TRUE(ChildPipe::drainAvailableNonBlocking(fds[0], 100000).isEmpty());

    ASSERT_EQ(::write(fds[1], "tail", 4), 4);
    ::close(fds[1]);
    // Bytes written before the close still come out; after them, the end of file gives an empty
    // result, just like a pipe with nothing in it.
    EXPECT_EQ(ChildPipe::drainAvailableNonBlocking(fds[0], 100), QByteArray("tail"));
    EXPECT_TRUE(ChildPipe::drainAvailableNonBlocking(fds[0], 100).isEmpty());
    // The descriptor must come back in blocking mode, as it was handed in, so its owner's later
    // reads behave as before.
    EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    // F_GETFD gives 0 for an open descriptor without the close-on-exec flag and -1 for a closed
    // one.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), 0) << "still open";
    ::close(fds[0]);
}

} // namespace
