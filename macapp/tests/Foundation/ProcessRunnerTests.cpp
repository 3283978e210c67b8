// ProcessRunner against real children started through /bin/sh: capture,
// lines, exit statuses, time-out, cancellation, the log lines, and that a
// thousand runs leave neither a descriptor nor a zombie behind.

#include "Foundation/LogStore.h"
#include "Foundation/ProcessRunner.h"
#include "support/TempDir.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Most tests here pass the coroutine from ProcessRunner::run to finish, which turns the event loop
// until the child's outcome is known and hands back a ProcessResult or throws the run's error.
// They then compare that outcome with what the run wrote to setup.log, which logMessages reads
// back without time stamps. The fixture gives each test its own log folder, work folder and
// LogStore, so a log holds just that test's runs, in order. Fixture scripts that record a pid let
// a test check from outside whether a process is still there. The last two tests start no child
// and check text functions alone.
const QString kSh = QStringLiteral("/bin/sh");

// PROCESS_RUNNER_FIXTURES has to be defined as a string literal, because it is joined to the "/"
// by the compiler.
QString fixture(const char *name)
{
    return QStringLiteral(PROCESS_RUNNER_FIXTURES "/") + QLatin1String(name);
}

// The child sees this map and nothing of the tester's own environment, so PATH must be in it for
// scripts to find commands such as sleep in a known place.
QMap<QString, QString> plainEnvironment()
{
    return {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}};
}

// The messages of a log file, without their "[time] " stamps, for lines that
// carry one; raw output lines come back as they are.
QStringList logMessages(const QString &path)
{
    QStringList messages;
    const QString text = QString::fromUtf8(TempDir::readFile(path));
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // For "[T] RUN x" close is 2 and mid(4) gives "RUN x". Without a "] " close is -1 and the
        // line is kept whole.
        const qsizetype close = line.indexOf(QStringLiteral("] "));
        if (line.startsWith(QLatin1Char('[')) && close > 0)
            messages.append(line.mid(close + 2));
        else
            messages.append(line);
    }
    return messages;
}

// QCoro::waitFor never returns when the task throws, so the outcome is
// carried out of the event loop as a value and rethrown here.
QCoro::Task<std::pair<ProcessResult, std::exception_ptr>> capturingOutcome(QCoro::Task<ProcessResult> task)
{
    try {
        co_return std::pair{co_await std::move(task), std::exception_ptr()};
    } catch (...) {
        // current_exception has to be taken inside the handler; the pointer then keeps the
        // exception alive after the handler and the coroutine have ended.
        co_return std::pair{ProcessResult{}, std::current_exception()};
    }
}

ProcessResult finish(QCoro::Task<ProcessResult> task)
{
    // waitFor runs an event loop on this thread, so timers a test has set beforehand fire during
    // the run.
    auto [result, error] = QCoro::waitFor(capturingOutcome(std::move(task)));
    if (error)
        std::rethrow_exception(error);
    return result;
}

int openDescriptorCount()
{
    // System is needed beside Files: pipes and sockets are not regular files, and QDir would leave
    // out the very descriptors a run could leak.
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

bool processExists(pid_t pid)
{
    // Signal 0 delivers nothing and only checks the target. ESRCH alone means that there is no
    // such process; a refusal such as EPERM still proves one. A zombie counts as existing, so a
    // false result also shows that the child was reaped.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

pid_t readPid(const QString &path)
{
    // Text that is no number, the empty text included, gives 0. To kill() a pid of 0 means the
    // caller's own process group, so processExists(0) is true and a check that the child is gone
    // fails rather than passing by accident.
    return static_cast<pid_t>(TempDir::readFile(path).trimmed().toInt());
}

class ProcessRunnerTest : public ::testing::Test {
protected:
    // With the defaults a run has no time limit, no line callback and a token nobody cancels.
    // Every call logs to the same setup.log, so several runs in one test add up there.
    ProcessResult runSh(QStringList arguments, std::optional<double> timeout = std::nullopt,
                        ProcessRunner::OutputLineCallback onLine = {},
                        CancellationToken token = CancellationToken::none())
    {
        return finish(ProcessRunner::run(kSh, std::move(arguments), plainEnvironment(), std::nullopt,
                                                 timeout, logStore, QStringLiteral("setup.log"), std::move(onLine),
                                                 std::move(token)));
    }

    QStringList setupLog() const { return logMessages(logs.filePath(QStringLiteral("setup.log"))); }

    TempDir logs;
    TempDir work;
    // Must stay declared after logs: members are initialised in order of declaration, and this one
    // reads logs.path().
    std::shared_ptr<LogStore> logStore = std::make_shared<LogStore>(logs.path());
};

TEST_F(ProcessRunnerTest, KeepsExactlyTheFirst512KiBAndLogsAllOutput)
{
    const ProcessResult result = runSh({fixture("write-600000-bytes.sh")});

    // Each line is "line " plus six digits plus a newline, 12 bytes, and 50000 of them make 600000
    // bytes, well over the limit of 512 * 1024 = 524288.
    QByteArray expected;
    for (int line = 1; line <= 50000; ++line)
        expected += QStringLiteral("line %1\n").arg(line, 6, 10, QLatin1Char('0')).toLatin1();
    ASSERT_EQ(expected.size(), 600000);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.size(), 524288);
    EXPECT_EQ(result.output, QString::fromLatin1(expected.left(524288)));
    // The search is for all 600000 bytes in one piece, so no stamp or other log line may fall
    // between the chunks of output.
    EXPECT_TRUE(TempDir::readFile(logs.filePath(QStringLiteral("setup.log"))).contains(expected));
}

TEST_F(ProcessRunnerTest, CallbackGetsTrimmedNonEmptyLinesSplitPerChunk)
{
    QStringList lines;
    // The folder must exist before the run, since the callback writes into it. A file such as
    // handshake/after-abc lets the script see that a line has been delivered.
    const QString handshake = work.makeDir(QStringLiteral("handshake"));
    const ProcessResult result = runSh({fixture("lines-in-chunks.sh"), handshake}, 20.0, [&](const QString &line) {
        lines.append(line);
        work.writeFile(QStringLiteral("handshake/after-") + line);
    });

    EXPECT_EQ(result.exitCode, 0);
    // "abcdef" comes as "abc" and "def" because a chunk's end also ends a line: nothing is carried
    // over to the next chunk. The lines holding only a carriage return, spaces or a tab are empty
    // once trimmed and cause no call.
    EXPECT_EQ(lines, (QStringList{"a", "b", "abc", "def", "partial last line"}));
    // Trimming concerns the callback alone; the result keeps carriage returns, blanks and empty
    // lines as the child wrote them.
    EXPECT_EQ(result.output, QStringLiteral("a\r\n\r\n  b  \nabcdef\n   \n\t\npartial last line"));
}

// A child killed by a signal reports the bare signal number, so SIGTERM gives 15 and not the 143
// (128 + 15) a shell would show. The $$ makes the shell signal itself, so it is the direct child
// that dies.
TEST_F(ProcessRunnerTest, ReturnsEveryExitStatusIncludingSignalDeaths)
{
    struct Case {
        const char *script;
        int status;
    };
    for (const Case &c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                          Case{"kill -TERM $$", SIGTERM}, Case{"kill -KILL $$", SIGKILL},
                          Case{"kill -SEGV $$", SIGSEGV}}) {
        const ProcessResult result = runSh({QStringLiteral("-c"), QString::fromLatin1(c.script)});
        EXPECT_EQ(result.exitCode, c.status) << c.script;
    }
    // The filter is case-sensitive, so the RUN lines, which contain a small "exit 0", do not
    // match.
    EXPECT_EQ(setupLog().filter(QStringLiteral("EXIT ")),
              (QStringList{"EXIT sh -> 0", "EXIT sh -> 3", "EXIT sh -> 255", "EXIT sh -> 15", "EXIT sh -> 9",
                           "EXIT sh -> 11"}));
}

TEST_F(ProcessRunnerTest, LogsRunLineOutputAndExitLine)
{
    runSh({QStringLiteral("-c"), QStringLiteral("echo hello; exit 3")});
    finish(ProcessRunner::run(QStringLiteral("/bin/true"), {}, {}, std::nullopt, std::nullopt, logStore,
                                      QStringLiteral("setup.log")));

    // The RUN line is the program's full path, a space, and the arguments joined without quotes;
    // with no arguments the space stays at the end. The EXIT line names the program by its last
    // path component only.
    EXPECT_EQ(setupLog(), (QStringList{"RUN /bin/sh -c echo hello; exit 3", "hello", "EXIT sh -> 3",
                                       "RUN /bin/true ", "EXIT true -> 0"}));
    const QString raw = QString::fromUtf8(TempDir::readFile(logs.filePath(QStringLiteral("setup.log"))));
    // logMessages strips the stamps, so their form, UTC with milliseconds, is checked on the raw
    // text.
    EXPECT_TRUE(raw.contains(QRegularExpression(
        QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\] RUN /bin/sh "),
        QRegularExpression::MultilineOption)))
        << raw.toStdString();
}

TEST_F(ProcessRunnerTest, WithoutLogStoreNothingIsWritten)
{
    // The log name is still passed, which shows that the missing store alone turns logging off.
    // The fixture's own logStore sits on the same folder and must not create a file just by
    // existing.
    const ProcessResult result = finish(ProcessRunner::run(
        kSh, {QStringLiteral("-c"), QStringLiteral("echo quiet")}, plainEnvironment(), std::nullopt, std::nullopt,
        nullptr, QStringLiteral("setup.log")));
    EXPECT_EQ(result.output, QStringLiteral("quiet\n"));
    EXPECT_TRUE(QDir(logs.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(ProcessRunnerTest, ChildGetsExactlyTheGivenEnvironmentDirectoryAndNullInput)
{
    const QString directory = work.makeDir(QStringLiteral("here"));
    // cat returns at once only if its input is at its end; an inherited terminal would keep it
    // waiting. The final echo goes to stderr, so finding it in the output shows that both streams
    // are captured together. No PATH is given, so the shell falls back on its built-in search
    // path.
    const ProcessResult result = finish(ProcessRunner::run(
        kSh, {QStringLiteral("-c"), QStringLiteral("env | sort; pwd; cat; echo \"stdin done\" >&2")},
        {{QStringLiteral("ONLY_THIS"), QStringLiteral("value with space")}}, directory, std::nullopt, nullptr,
        QStringLiteral("setup.log")));

    QStringList lines = result.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The shell adds PWD (and may add SHLVL or _) by itself.
    lines.removeIf([](const QString &line) {
        return line.startsWith(QStringLiteral("PWD=")) || line.startsWith(QStringLiteral("SHLVL="))
            || line.startsWith(QStringLiteral("_="));
    });
    EXPECT_EQ(lines, (QStringList{"ONLY_THIS=value with space", QDir(directory).canonicalPath(), "stdin done"}));
}

TEST_F(ProcessRunnerTest, MissingProgramFailsToLaunchWithOnlyTheRunLine)
{
    const QString missing = work.filePath(QStringLiteral("no-such-program"));
    try {
        finish(ProcessRunner::run(missing, {QStringLiteral("x")}, {}, std::nullopt, 5.0, logStore,
                                          QStringLiteral("setup.log")));
        // FAIL returns from the test and throws nothing, so the handler below sees only what the
        // run threw.
        FAIL() << "expected launchFailed";
    } catch (const ProcessRunnerError &error) {
        EXPECT_EQ(error.kind(), ProcessRunnerError::Kind::launchFailed);
        EXPECT_EQ(error.executable(), missing);
        EXPECT_EQ(error.underlying(), QStringLiteral("No such file or directory"));
        EXPECT_EQ(error.userMessage(), QStringLiteral("Could not start ") + missing
                                           + QStringLiteral(": No such file or directory"));
    }
    // The RUN line is written before the launch is tried. A failed launch adds no EXIT line, and
    // the 5 s limit does not turn it into a time-out.
    EXPECT_EQ(setupLog(), (QStringList{QStringLiteral("RUN ") + missing + QStringLiteral(" x")}));

    // The file exists but has no execute permission, so the launch fails for another reason than
    // above and the system's own text must change with it.
    const QString notExecutable = work.writeFile(QStringLiteral("plain.txt"), "text");
    try {
        finish(ProcessRunner::run(notExecutable, {}, {}, std::nullopt, std::nullopt, nullptr,
                                          QStringLiteral("setup.log")));
        FAIL() << "expected launchFailed";
    } catch (const ProcessRunnerError &error) {
        EXPECT_EQ(error.userMessage(), QStringLiteral("Could not start ") + notExecutable
                                           + QStringLiteral(": Permission denied"));
    }
}

TEST_F(ProcessRunnerTest, ChildIgnoringTermIsKilledOneSecondAfterTheTimeOut)
{
    const QString pidFile = work.filePath(QStringLiteral("pid"));
    QElapsedTimer clock;
    clock.start();
    try {
        runSh({fixture("ignore-term.sh"), pidFile}, 1.5);
        FAIL() << "expected timedOut";
    } catch (const ProcessRunnerError &error) {
        EXPECT_EQ(error.kind(), ProcessRunnerError::Kind::timedOut);
        EXPECT_EQ(error.executable(), QStringLiteral("sh"));
        EXPECT_EQ(error.seconds(), 1.5);
        // The message cuts 1.5 down to whole seconds, while seconds() keeps the exact value. The
        // name is the short "sh" here, unlike the full path a failed launch reports.
        EXPECT_EQ(error.userMessage(), QStringLiteral("sh timed out after 1s."));
    }
    const qint64 elapsedMs = clock.elapsed();
    // Terminate comes at 1.5 s and the kill a second later, so about 2500 ms are due; the lower
    // bound leaves 100 ms for timers that fire early.
    EXPECT_GE(elapsedMs, 2400);
    EXPECT_LT(elapsedMs, 6000) << "killed a second after the time-out";
    EXPECT_FALSE(processExists(readPid(pidFile)));
    const QStringList log = setupLog();
    // The TIMEOUT line takes the place of an EXIT line and comes last, after the output the child
    // wrote before it was killed.
    EXPECT_EQ(log.last(), QStringLiteral("TIMEOUT sh after 1s"));
    EXPECT_TRUE(log.contains(QStringLiteral("ready")));
}

TEST_F(ProcessRunnerTest, ChildEndedByTermAtTheTimeOutIsReportedAsTimedOut)
{
    QElapsedTimer clock;
    clock.start();
    // exec puts sleep in the shell's place, so the signal reaches sleep itself. EXPECT_THROW
    // checks only the type; the log line below tells that it was a time-out.
    EXPECT_THROW(runSh({QStringLiteral("-c"), QStringLiteral("exec sleep 30")}, 0.3), ProcessRunnerError);
    // Less than the 0.3 s limit plus the second before a kill, so the run must have ended on the
    // terminate without sitting out that second.
    EXPECT_LT(clock.elapsed(), 1200);
    EXPECT_EQ(setupLog().last(), QStringLiteral("TIMEOUT sh after 0s"));
}

TEST_F(ProcessRunnerTest, ChildThatExitedWhenTheTimeOutFiresIsNotATimeOut)
{
    // The event loop is held until both the exit and the time-out are due,
    // so whichever notification comes first, the child has already exited.
    auto task = ProcessRunner::run(kSh, {QStringLiteral("-c"), QStringLiteral("exit 4")}, plainEnvironment(),
                                   std::nullopt, 0.05, logStore, QStringLiteral("setup.log"));
    // WNOWAIT leaves the exited child to the runner to reap.
    const auto childExited = [] {
        // Zeroed because waitid with WNOHANG also returns 0 when no child has exited yet; only
        // si_pid tells the two apart.
        siginfo_t info{};
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    };
    QElapsedTimer held;
    held.start();
    // A QCoro task runs up to its first suspension when called, so the child is already started.
    // Sleeping here, instead of running events, keeps the runner from noticing anything, and 300
    // ms is well past its 50 ms limit. The 30 s deadline only stops a hang.
    for (const QDeadlineTimer deadline(30000); !deadline.hasExpired() && !(childExited() && held.elapsed() >= 300);)
        QThread::msleep(5);
    ASSERT_TRUE(childExited()) << "sh never exited";
    const ProcessResult result = finish(std::move(task));
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(setupLog().last(), QStringLiteral("EXIT sh -> 4"));
}

TEST_F(ProcessRunnerTest, GrandchildHoldingThePipeDoesNotHoldTheRun)
{
    const QString pidFile = work.filePath(QStringLiteral("grandchild"));
    QElapsedTimer clock;
    clock.start();
    // The grandchild inherits the pipe's write end, so end of file would not come before it exits.
    // The run has to finish on the child's own exit and still deliver what the child wrote.
    const ProcessResult result = runSh({fixture("leave-grandchild.sh"), pidFile}, 20.0);
    EXPECT_LT(clock.elapsed(), 10000) << "the run waited for the grandchild's 30 s";
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, QStringLiteral("parent done\n"));

    const pid_t grandchild = readPid(pidFile);
    // Fatal on purpose: with a pid of 0 the kill below would hit the test's own process group.
    ASSERT_GT(grandchild, 0);
    // The runner ends or waits for its direct child only, so the grandchild lives on and the test
    // has to remove it.
    EXPECT_TRUE(processExists(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessRunnerTest, CancelledBeforeTheStartStillEndsTheChild)
{
    CancellationToken token;
    token.cancel();
    QElapsedTimer clock;
    clock.start();
    // There is no time limit, so only the token can end this child before its 30 s are over.
    EXPECT_THROW(runSh({QStringLiteral("-c"), QStringLiteral("exec sleep 30")}, std::nullopt, {}, token),
                 CancelledError);
    EXPECT_LT(clock.elapsed(), 10000) << "the child ran its 30 s";
    const QStringList log = setupLog();
    // A token cancelled beforehand does not prevent the launch: the RUN line is there, and exit 15
    // shows that a real child was terminated.
    EXPECT_EQ(log.first(), QStringLiteral("RUN /bin/sh -c exec sleep 30"));
    EXPECT_EQ(log.last(), QStringLiteral("CANCELLED sh (exit 15)"));
}

TEST_F(ProcessRunnerTest, CancelDuringTheRunTerminatesThenKills)
{
    struct Case {
        const char *script;
        int status;
        int minMsAfterCancel;
        int maxMsAfterCancel;
    };
    // The exit status tells the terminate from the kill; the times only say
    // that the kill waits its second and nothing waits much longer.
    for (const Case &c : {Case{"sleep-with-pid.sh", SIGTERM, 0, 5000}, Case{"ignore-term.sh", SIGKILL, 950, 6000}}) {
        // A file per script, since a pid file left by the first case would make the second
        // canceller fire before its child is ready.
        const QString pidFile = work.filePath(QStringLiteral("pid-") + QLatin1String(c.script));
        CancellationToken token;
        std::atomic<qint64> cancelledAtMs{0};
        QElapsedTimer clock;
        clock.start();
        // From another thread, as a caller's cancel may come, once the child
        // has recorded its pid (and so has set up its signal handling).
        std::thread canceller([token, pidFile, &cancelledAtMs, &clock]() mutable {
            for (const QDeadlineTimer started(30000); !started.hasExpired() && !QFile::exists(pidFile);)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Stored before cancel(), so the measured wait can come out slightly long but never
            // short, which would break the 950 ms bound. It is atomic because the test thread
            // reads it before the join.
            cancelledAtMs = clock.elapsed();
            token.cancel();
        });
        // The 30 s limit is a backstop: if the cancel had no effect, the run would end in a
        // ProcessRunnerError and fail here on the type.
        EXPECT_THROW(runSh({fixture(c.script), pidFile}, 30.0, {}, token), CancelledError) << c.script;
        const qint64 afterCancelMs = clock.elapsed() - cancelledAtMs;
        // The thread holds references to this round's locals, so it must be joined before they go
        // out of scope.
        canceller.join();
        EXPECT_GE(afterCancelMs, c.minMsAfterCancel) << c.script;
        EXPECT_LT(afterCancelMs, c.maxMsAfterCancel) << c.script;
        EXPECT_FALSE(processExists(readPid(pidFile))) << c.script;
        EXPECT_EQ(setupLog().last(), QStringLiteral("CANCELLED sh (exit %1)").arg(c.status)) << c.script;
    }
}

TEST_F(ProcessRunnerTest, CancellationWinsOverTheTimeOut)
{
    CancellationToken token;
    // Copies of a token share one state, so cancelling this copy reaches the run. The timer fires
    // inside the event loop that finish starts.
    QTimer::singleShot(600, [token]() mutable { token.cancel(); });
    const QString pidFile = work.filePath(QStringLiteral("pid"));
    // The time-out at 0.3 s sends a terminate, which the script ignores, and the kill is due a
    // second later. The cancel at 0.6 s falls in between and decides the error, while exit 9 shows
    // that the kill still followed.
    EXPECT_THROW(runSh({fixture("ignore-term.sh"), pidFile}, 0.3, {}, token), CancelledError);
    EXPECT_EQ(setupLog().last(), QStringLiteral("CANCELLED sh (exit 9)"));
}

TEST_F(ProcessRunnerTest, AThousandRunsLeaveNoDescriptorAndNoZombie)
{
    // Warm up whatever the event loop opens once.
    finish(ProcessRunner::run(QStringLiteral("/bin/true"), {}, {}, std::nullopt, 10.0, nullptr,
                                      QStringLiteral("setup.log")));
    // Taken after the warm-up run, or descriptors the event loop opens once and keeps would count
    // as leaked.
    const int before = openDescriptorCount();
    for (int i = 0; i < 1000; ++i) {
        // Odd rounds have a time limit and even ones have none, so what a run sets up for its
        // timer is covered too.
        const ProcessResult result = finish(ProcessRunner::run(
            QStringLiteral("/bin/true"), {}, {}, std::nullopt, i % 2 ? std::optional<double>(10.0) : std::nullopt,
            nullptr, QStringLiteral("setup.log")));
        ASSERT_EQ(result.exitCode, 0);
    }
    // Objects given to deleteLater are freed only when their event is delivered; without this,
    // descriptors they still hold would be counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(openDescriptorCount(), before);

    siginfo_t info{};
    const int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    // Two answers are good: children exist but none waits to be reaped (0 with si_pid 0), or there
    // are no children at all (ECHILD).
    EXPECT_TRUE((waited == 0 && info.si_pid == 0) || (waited < 0 && errno == ECHILD));
}

TEST(ProcessRunnerLastLines, KeepsTheLastNonBlankLinesTrimmedOfSpacesAndTabs)
{
    QString output;
    for (int i = 1; i <= 20; ++i)
        output += QStringLiteral(" \tline %1\t \r\n\n   \n").arg(i);
    EXPECT_EQ(ProcessRunner::lastLines(output, 8),
              QStringLiteral("line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"));
    EXPECT_EQ(ProcessRunner::lastLines(output, 0), QString());
    // The Unicode line separator and next-line characters split lines as well, and the result is
    // joined with plain newlines.
    EXPECT_EQ(ProcessRunner::lastLines(QStringLiteral("a\u2028b\u0085c"), 8), QStringLiteral("a\nb\nc"));
    EXPECT_EQ(ProcessRunner::lastLines(QStringLiteral("only"), 8), QStringLiteral("only"));
}

TEST(ProcessRunnerErrorText, DescriptionsFollowTheirCases)
{
    // 2.9 gives 2: seconds are cut off, not rounded.
    EXPECT_EQ(ProcessRunnerError::timedOut(QStringLiteral("wine"), 2.9).userMessage(),
              QStringLiteral("wine timed out after 2s."));
    // With an empty tail the message ends at the full stop; otherwise the tail follows on a new
    // line, as below.
    EXPECT_EQ(ProcessRunnerError::nonZeroExit(QStringLiteral("wineboot --init"), 1, {}).userMessage(),
              QStringLiteral("wineboot --init failed with exit code 1."));
    const auto withTail = ProcessRunnerError::nonZeroExit(QStringLiteral("msiexec /i a.msi"), -5,
                                                          QStringLiteral("one\ntwo"));
    EXPECT_EQ(withTail.userMessage(), QStringLiteral("msiexec /i a.msi failed with exit code -5.\none\ntwo"));
    EXPECT_EQ(withTail.kind(), ProcessRunnerError::Kind::nonZeroExit);
    EXPECT_EQ(withTail.domain(), ProcessRunnerError::kDomain);
    EXPECT_EQ(withTail.exitCode(), -5);
}

} // namespace
