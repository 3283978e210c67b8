/*
 * Tests the file dialog server over real loopback connections, with a scripted presenter in place
 * of the panel. Clients send and read on threads of their own through exchange(), while the main
 * thread waits in awaitFuture() and stays available to the presenter. A request titled "hold"
 * keeps its panel open until release(), which lets tests fill slots, stop the server or serve
 * others meanwhile. Expected answers come from the same answerFor() that the presenter uses, and
 * app.log is compared without its time stamps. Deadlines are set before start(), and held panels
 * must be released before their futures are awaited.
 */
#include "support/GoldenLines.h"
#include "Session/NativeFileDialogServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include "support/FakeFileDialogPresenter.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// Ends in 'f'; the wrong-token test relies on that when it changes the last character to 'e'.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");
// Shared by the tests and ScriptedPresenter, which compares a request's title with it.
const QString kHoldTitle = QStringLiteral("hold");

// A blocking loopback client; -1 when the connection is refused.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Each send leaves as a segment of its own.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may take fewer bytes than offered, so the loop goes on from the count sent so far.
void sendAll(int fd, const QByteArray &bytes)
{
    for (qsizetype sent = 0; sent < bytes.size();) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the whole test process.
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return; // the server may close before it has read everything
        sent += n;
    }
}

// Bytes and closed are independent: an answer may have arrived although the close did not come in
// time. A refused connection in exchange() gives the same empty, not closed value as silence.
struct Received {
    QByteArray bytes;
    bool closed = false; // the server closed (or reset) the connection in time
};

// The timeout covers the whole read, not a single wait. With 5 s and a first chunk after 2 s, the
// next poll gets at most the remaining 3 s.
Received readUntilClosed(int fd, std::chrono::milliseconds timeout)
{
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        // The remaining time is checked before poll sees it, because a negative timeout would make
        // poll wait without limit.
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return received;
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero is an orderly end and -1 an error such as a reset; both count as closed.
        if (n <= 0) {
            received.closed = true;
            return received;
        }
        received.bytes.append(chunk, n);
    }
}

// One client on a thread of its own, since the presenter needs the main
// thread: sends the pieces with a pause between them, optionally ends its
// sending side, and reads until the server closes.
std::future<Received> exchange(quint16 port, std::vector<QByteArray> pieces, bool endSending = false)
{
    // The pieces are moved into the thread's function, which outlives this call. A future from
    // std::async waits in its destructor, so a test that returns early still waits for its clients
    // to end.
    return std::async(std::launch::async, [port, pieces = std::move(pieces), endSending] {
        const int fd = connectTo(port);
        if (fd < 0)
            return Received{};
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // Together with TCP_NODELAY the pause lets the server see the pieces as separate reads
            // instead of one joined line.
            if (i > 0)
                std::this_thread::sleep_for(20ms);
            sendAll(fd, pieces[i]);
        }
        // Ends the sending direction alone, so the server reads an end of input while the answer
        // can still come back.
        if (endSending)
            ::shutdown(fd, SHUT_WR);
        // The ten seconds start after the last piece, so a test that holds a panel open has to
        // release it within them.
        Received received = readUntilClosed(fd, 10s);
        ::close(fd);
        return received;
    });
}

// The zero wait asks for the future's state without blocking the main thread. get() empties the
// future, so this works once per exchange; after a timeout it blocks until the client's own limit
// ends the read.
template <typename T>
T awaitFuture(std::future<T> &future)
{
    EXPECT_TRUE(waitUntil([&] { return future.wait_for(0ms) == std::future_status::ready; }));
    return future.get();
}

// An answer on the wire is one encoded response and a line feed.
QByteArray answerLine(const NativeFileDialogResponse &response)
{
    return response.encode() + '\n';
}

// Answers every request "ok" with one path and the request's index; a request
// titled "hold" keeps its panel open until release().
class ScriptedPresenter {
public:
    // The callable captures this, so the script must outlive every panel it opened, even one whose
    // server is already gone.
    FileDialogPresenter presenter()
    {
        return [this](NativeFileDialogRequest request, WinePathMapper mapper) {
            return present(std::move(request), std::move(mapper));
        };
    }
    // Stays in force: requests titled "hold" that come later are answered at once.
    void release() { m_released = true; }

    // The title ends up in the path and the filter index is returned, so an answer shows which
    // request it belongs to. Title "after" with index 1 gives the path C:\after and index 1.
    static NativeFileDialogResponse answerFor(const NativeFileDialogRequest &request)
    {
        return NativeFileDialogResponse::ok({QStringLiteral("C:\\") + request.title.value_or(QString())},
                                            request.filterIndex);
    }

    std::vector<NativeFileDialogRequest> requests;
    bool ranOnMainThread = true;
    // app.log as the presenter found it when it was called.
    QByteArray logWhenPresented;
    QString logPath;

private:
    QCoro::Task<NativeFileDialogResponse> present(NativeFileDialogRequest request, WinePathMapper)
    {
        // Once false it stays false, so a single call on another thread is not hidden by later
        // ones.
        ranOnMainThread = ranOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        logWhenPresented = TempDir::readFile(logPath);
        // Recorded before the hold loop, so a test can take the growing size of requests as the
        // sign that a panel is open.
        requests.push_back(request);
        // Suspends instead of blocking, which leaves the main thread to other requests while this
        // panel is open.
        while (request.title == kHoldTitle && !m_released)
            co_await QCoro::sleepFor(5ms);
        co_return answerFor(request);
    }

    bool m_released = false;
};

// Holds a server that is built but not started, so a test can set deadlines first. Members are
// destroyed in reverse order: the server goes before the script, the mapper and the log store it
// was built with.
class FileDialogServerTest : public ::testing::Test {
protected:
    FileDialogServerTest()
        : m_logStore(std::make_shared<LogStore>(m_dir.makeDir(QStringLiteral("logs")))),
          m_mapper(m_dir.makeDir(QStringLiteral("prefix")), QStringLiteral("tuner"))
    {
        m_script.logPath = m_dir.filePath(QStringLiteral("logs/app.log"));
        NativeFileDialogServer::Options options;
        options.panel = m_script.presenter();
        server = std::make_unique<NativeFileDialogServer>(kToken, m_mapper, m_logStore, std::move(options));
    }

    // The lines of app.log without their time stamps.
    QStringList appLog() const
    {
        QStringList lines;
        const QString text = QString::fromUtf8(TempDir::readFile(m_script.logPath));
        // Cuts at the first "] " and keeps later ones: "[10:00] a] b" gives "a] b".
        for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
            lines.append(line.section(QStringLiteral("] "), 1));
        return lines;
    }

    // Three filters and index 1 give values that can be told from defaults: the log line must say
    // filters=3 and the answer must carry 1.
    static NativeFileDialogRequest request(const QString &title, const QString &token = kToken)
    {
        NativeFileDialogRequest request;
        request.token = token;
        request.title = title;
        request.filters = {{QStringLiteral("Maps"), {QStringLiteral("*.map")}},
                           {QStringLiteral("Logs"), {QStringLiteral("*.log")}},
                           {QStringLiteral("All"), {QStringLiteral("*.*")}}};
        request.filterIndex = 1;
        return request;
    }
    static QByteArray line(const NativeFileDialogRequest &request) { return request.encode() + '\n'; }

    TempDir m_dir;
    std::shared_ptr<LogStore> m_logStore;
    WinePathMapper m_mapper;
    ScriptedPresenter m_script;
    std::unique_ptr<NativeFileDialogServer> server;
};

// The server still holds the connection: nothing to read, no hang-up.
bool stillOpen(int fd)
{
    // A close by the server makes the socket readable as well, so a poll result of 0 excludes both
    // data and an end.
    pollfd readable{fd, POLLIN, 0};
    return ::poll(&readable, 1, 0) == 0;
}

// Takes the id by value, so the coroutine's frame has a copy that a later change in the test can't
// alter.
QCoro::Task<std::optional<qint32>> providedPID(std::optional<qint32> pid)
{
    co_return pid;
}

// The count includes the descriptor that reads the directory itself, so it is good for comparing
// two calls, not as an exact number. QDir::System is needed for sockets to be listed.
int openDescriptorCount()
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    return static_cast<int>(descriptors.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

} // namespace

TEST_F(FileDialogServerTest, StartTwiceKeepsOneSocketAndStartAfterStopListensAgain)
{
    const quint16 port = server->start();
    ASSERT_GT(port, 0);
    const int descriptors = openDescriptorCount();
    // The same port alone would not exclude a second socket; the unchanged descriptor count does.
    EXPECT_EQ(server->start(), port);
    EXPECT_EQ(openDescriptorCount(), descriptors);

    server->stop();
    // A second stop must do no harm, and the server must still be able to start afterwards.
    server->stop();
    EXPECT_LT(connectTo(port), 0);

    // The new socket may get another port, so the client uses this number and not the first one.
    const quint16 again = server->start();
    ASSERT_GT(again, 0);
    std::future<Received> answer = exchange(again, {line(request(QStringLiteral("after")))});
    EXPECT_EQ(awaitFuture(answer).bytes, answerLine(ScriptedPresenter::answerFor(request(QStringLiteral("after")))));
}

TEST_F(FileDialogServerTest, StartWithoutASocketThrowsItsErrnoAndLeavesTheServerStartable)
{
    // No descriptor is free: the limit sits at the lowest unused number.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // The soft limit is one above the highest number allowed. If 0 to 9 are in use, a limit of 10
    // makes the next descriptor fail with EMFILE. The hard limit stays, so the old value can be
    // restored.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    // The error is kept and checked later, because an assertion that returned here would leave the
    // process with the tight limit.
    std::optional<PosixError> error;
    try {
        server->start();
    } catch (const PosixError &thrown) {
        error = thrown;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), PosixError::kDomain);
    EXPECT_EQ(error->code(), EMFILE);
    EXPECT_GT(server->start(), 0);
}

TEST_F(FileDialogServerTest, LogsThePanelThenPresentsOnTheMainThreadAndAnswers)
{
    // The title goes into the log line as it is, a "%1" in it included.
    const NativeFileDialogRequest sent = request(QStringLiteral("Open 100%1 Logs"));
    std::future<Received> answer = exchange(server->start(), {line(sent)});
    const Received received = awaitFuture(answer);

    EXPECT_EQ(received.bytes, answerLine(ScriptedPresenter::answerFor(sent)));
    EXPECT_TRUE(received.closed);
    ASSERT_EQ(m_script.requests.size(), 1u);
    EXPECT_EQ(m_script.requests[0], sent);
    EXPECT_TRUE(m_script.ranOnMainThread);
    const QString logLine =
        QStringLiteral("NativeFileDialogServer showing open panel (title='Open 100%1 Logs', filters=3)");
    EXPECT_EQ(appLog(), QStringList{logLine});
    // The snapshot was taken as the presenter was called, so this proves the line was written
    // before the panel, not merely by the end.
    EXPECT_TRUE(m_script.logWhenPresented.contains(logLine.toUtf8()));
}

TEST_F(FileDialogServerTest, LineSplitOverSegmentsOrWithoutLineFeedBeforeCloseIsServed)
{
    const quint16 port = server->start();
    const NativeFileDialogRequest sent = request(QStringLiteral("split"));
    const QByteArray bytes = sent.encode();
    // Pieces in segments of their own, the last with more bytes after the
    // line feed; and a whole object whose client ends sending without one.
    std::future<Received> split = exchange(
        port, {bytes.left(7), bytes.mid(7, 100), bytes.mid(107) + "\n{\"token\":\"other\"}\ngarbage"});
    // Ending the sending side is what completes this line; no line feed follows the object.
    std::future<Received> unterminated = exchange(port, {bytes}, true);

    EXPECT_EQ(awaitFuture(split).bytes, answerLine(ScriptedPresenter::answerFor(sent)));
    EXPECT_EQ(awaitFuture(unterminated).bytes, answerLine(ScriptedPresenter::answerFor(sent)));
    // Two and not three: the object after the first client's line feed must not be taken as
    // another request. Both clients send the same request, so the order in which they are served
    // doesn't matter.
    ASSERT_EQ(m_script.requests.size(), 2u);
    EXPECT_EQ(m_script.requests[0], sent);
    EXPECT_EQ(m_script.requests[1], sent);
}

TEST_F(FileDialogServerTest, TokenWrongInItsLastCharacterIsLoggedOnceAndNotAnswered)
{
    QString wrong = kToken;
    // Same length and 31 equal characters, so a comparison that stops early or looks at the length
    // alone would accept it.
    wrong.back() = QLatin1Char('e');
    std::future<Received> answer = exchange(server->start(), {line(request(QStringLiteral("x"), wrong))});
    const Received received = awaitFuture(answer);

    EXPECT_TRUE(received.closed);
    // Unlike a malformed line, which gets an error answer, a wrong token is met with a close and
    // no bytes.
    EXPECT_TRUE(received.bytes.isEmpty());
    EXPECT_TRUE(m_script.requests.empty());
    EXPECT_EQ(appLog(), QStringList{QStringLiteral("NativeFileDialogServer rejected request with invalid token.")});
}

TEST_F(FileDialogServerTest, InvalidAndOversizedLinesGetTheErrorAnswer)
{
    const quint16 port = server->start();
    std::vector<std::pair<QString, QByteArray>> lines;
    for (const auto &[name, bytes] : goldenLines(QStringLiteral("invalid.")))
        lines.emplace_back(name, bytes + '\n');
    // Without this, an empty set of golden lines would leave just the oversized case and the test
    // would still pass.
    ASSERT_FALSE(lines.empty());
    // Past the limit without a line feed: what was read is decoded as it is.
    lines.emplace_back(QStringLiteral("oversized"),
                       "{\"token\":\"" + QByteArray(NativeFileDialogServer::kMaxRequestLineBytes + 5000, 'a'));
    // Each line has a connection of its own, since the server closes after its answer. The
    // oversized one is the limit plus 5010 bytes, and its string is never ended, so it can't
    // decode.
    for (const auto &[name, bytes] : lines) {
        SCOPED_TRACE(name.toStdString());
        std::future<Received> answer = exchange(port, {bytes});
        const Received received = awaitFuture(answer);
        EXPECT_EQ(received.bytes, answerLine(NativeFileDialogResponse::invalidRequest()));
        EXPECT_TRUE(received.closed);
    }
    EXPECT_TRUE(m_script.requests.empty());
}

TEST_F(FileDialogServerTest, SilentClientIsDroppedAtTheFirstDeadlineAndAnUnfinishedLineAtTheSecond)
{
    // The second deadline leaves the unfinished line open well past the
    // first one's close, however long a loaded machine takes to see that.
    server->setRequestLineDeadlines(200ms, 5000ms);
    const quint16 port = server->start();
    const int silent = connectTo(port);
    const int partial = connectTo(port);
    sendAll(partial, request(QStringLiteral("never ends")).encode());

    const auto started = std::chrono::steady_clock::now();
    // This read blocks the main thread, so the close must come without help from the main event
    // loop.
    const Received fromSilent = readUntilClosed(silent, 5s);
    const auto silentFor = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(stillOpen(partial)) << "a line under way keeps the longer time";
    const Received fromPartial = readUntilClosed(partial, 20s);
    const auto partialFor = std::chrono::steady_clock::now() - started;
    ::close(silent);
    ::close(partial);

    EXPECT_TRUE(fromSilent.closed);
    EXPECT_TRUE(fromSilent.bytes.isEmpty());
    // The clock starts after both clients have connected, when their deadlines may already be
    // running. The bounds therefore lie below the set times: 150 ms for 200 and 4500 ms for 5000.
    EXPECT_GE(silentFor, 150ms);
    EXPECT_TRUE(fromPartial.closed);
    EXPECT_TRUE(fromPartial.bytes.isEmpty());
    EXPECT_GE(partialFor, 4500ms);
    // The list is compared whole and in order: the silent client's line first, then the unfinished
    // one's, with 200 ms written as 0.2 s and 5000 ms as 5 s.
    EXPECT_EQ(appLog(),
              (QStringList{QStringLiteral("NativeFileDialogServer dropped a connection that sent nothing within 0.2 s."),
                           QStringLiteral("NativeFileDialogServer dropped a connection that sent no whole request "
                                          "line within 5 s.")}));
}

TEST_F(FileDialogServerTest, IdleConnectionsGiveTheirSlotsToRealRequestsOldestFirst)
{
    // Only the slots decide here, not the deadlines.
    server->setRequestLineDeadlines(60s, 60s);
    const quint16 port = server->start();
    // The oldest slot serves a panel that is open: it keeps its slot.
    std::future<Received> open = exchange(port, {line(request(kHoldTitle))});
    ASSERT_TRUE(waitUntil([&] { return m_script.requests.size() == 1; }));
    // The next began its line and stopped; the others send nothing.
    std::vector<int> idle;
    // Waits until the server has counted the connection before the next one is made, so the order
    // in idle is also the order of age.
    const auto connectIdle = [&] {
        const int before = server->connectionCount();
        idle.push_back(connectTo(port));
        return waitUntil([&] { return server->connectionCount() == before + 1; });
    };
    // Starts at 1 because the open panel has a slot already: with 16 slots, 15 idle connections
    // fill the rest.
    for (int i = 1; i < NativeFileDialogServer::kMaxConcurrentConnections; ++i) {
        ASSERT_TRUE(connectIdle());
        // This client has sent part of a line, which must not protect it: without a whole request
        // it is still the first to go.
        if (i == 1)
            sendAll(idle.back(), "{\"token\":");
    }
    ASSERT_EQ(server->connectionCount(), NativeFileDialogServer::kMaxConcurrentConnections);

    const NativeFileDialogRequest first = request(QStringLiteral("first"));
    std::future<Received> firstAnswer = exchange(port, {line(first)});
    EXPECT_EQ(awaitFuture(firstAnswer).bytes, answerLine(ScriptedPresenter::answerFor(first)));
    // The panel's connection is older, but it is being served, so the oldest one without a request
    // loses its slot.
    EXPECT_TRUE(readUntilClosed(idle[0], 5s).closed);
    // All slots taken again, by a newer idle connection.
    ASSERT_TRUE(waitUntil([&] { return server->connectionCount() == NativeFileDialogServer::kMaxConcurrentConnections - 1; }));
    // Brings idle to 16 entries and fills the slot that the first eviction and its finished
    // request left free.
    ASSERT_TRUE(connectIdle());
    const NativeFileDialogRequest second = request(QStringLiteral("second"));
    std::future<Received> secondAnswer = exchange(port, {line(second)});
    EXPECT_EQ(awaitFuture(secondAnswer).bytes, answerLine(ScriptedPresenter::answerFor(second)));
    EXPECT_TRUE(readUntilClosed(idle[1], 5s).closed);
    // Entries 2 to 15 must have survived, the newest included; two requests may cost two idle
    // connections and no more.
    for (std::size_t i = 2; i < idle.size(); ++i)
        EXPECT_TRUE(stillOpen(idle[i])) << "idle connection " << i;

    m_script.release();
    EXPECT_EQ(awaitFuture(open).bytes, answerLine(ScriptedPresenter::answerFor(request(kHoldTitle))));
    for (const int fd : idle)
        ::close(fd);
    const QString evicted = QStringLiteral("NativeFileDialogServer closed the oldest connection without a request to "
                                           "serve a new one: all 16 slots were taken.");
    // Counts whole equal lines, so there must be one entry for each of the two evictions.
    EXPECT_EQ(appLog().count(evicted), 2) << appLog().join('\n').toStdString();
}

TEST_F(FileDialogServerTest, WhileSixteenPanelsAreOpenANewConnectionIsClosedAtOnceAndLoggedOnce)
{
    const quint16 port = server->start();
    std::vector<std::future<Received>> open;
    for (int i = 0; i < NativeFileDialogServer::kMaxConcurrentConnections; ++i)
        open.push_back(exchange(port, {line(request(kHoldTitle))}));
    // All sixteen requests must have reached the presenter first; a connection still without one
    // could be closed in favour of the newcomer, and nothing would be refused.
    ASSERT_TRUE(waitUntil([&] {
        return m_script.requests.size() == std::size_t(NativeFileDialogServer::kMaxConcurrentConnections);
    }));

    // Three refusals in a row against a single expected log line show that the message is not
    // repeated for each connection.
    for (int extra = 0; extra < 3; ++extra) {
        const int fd = connectTo(port);
        const auto started = std::chrono::steady_clock::now();
        const Received received = readUntilClosed(fd, 5s);
        ::close(fd);
        EXPECT_TRUE(received.closed);
        EXPECT_TRUE(received.bytes.isEmpty());
        // Left waiting for a slot, it would see no close before the panels are let go.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    // The filter leaves out the sixteen lines about the panels being shown.
    EXPECT_EQ(appLog().filter(QStringLiteral("refused")),
              QStringList{QStringLiteral(
                  "NativeFileDialogServer refused connections: 16 requests are already being served.")});

    m_script.release();
    for (std::future<Received> &answer : open)
        EXPECT_EQ(awaitFuture(answer).bytes, answerLine(ScriptedPresenter::answerFor(request(kHoldTitle))));
}

TEST_F(FileDialogServerTest, SecondClientIsServedWhileTheFirstPanelIsOpen)
{
    const quint16 port = server->start();
    std::future<Received> first = exchange(port, {line(request(kHoldTitle))});
    ASSERT_TRUE(waitUntil([&] { return m_script.requests.size() == 1; }));

    std::future<Received> second = exchange(port, {line(request(QStringLiteral("quick")))});
    EXPECT_EQ(awaitFuture(second).bytes, answerLine(ScriptedPresenter::answerFor(request(QStringLiteral("quick")))));
    // The first client is still waiting, so the quick answer did not come from the held panel
    // having ended.
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);

    m_script.release();
    EXPECT_EQ(awaitFuture(first).bytes, answerLine(ScriptedPresenter::answerFor(request(kHoldTitle))));
}

TEST_F(FileDialogServerTest, StopAndDestructionLeaveAnOpenPanelToAnswerItsClient)
{
    const quint16 port = server->start();
    std::future<Received> open = exchange(port, {line(request(kHoldTitle))});
    ASSERT_TRUE(waitUntil([&] { return m_script.requests.size() == 1; }));

    server->stop();
    // A refused connection shows that listening has ended, while the client accepted earlier stays
    // connected.
    EXPECT_LT(connectTo(port), 0);
    // Destroys the server while the presenter is suspended in its hold loop. The answer sent after
    // release() must therefore not depend on the server object.
    server.reset();

    m_script.release();
    const Received received = awaitFuture(open);
    EXPECT_EQ(received.bytes, answerLine(ScriptedPresenter::answerFor(request(kHoldTitle))));
    EXPECT_TRUE(received.closed);
}

TEST_F(FileDialogServerTest, AClosedPanelHandsTheFocusBackToNSPByItsProcessID)
{
    // The order of events as the main thread saw them.
    std::vector<QString> calls;
    bool activatedOnMainThread = false;
    FakeFileDialogPresenter panel;
    // The user name "tuner" was given to the fixture's mapper, so seeing it in calls proves that
    // this mapper reached the panel.
    panel.answerWith([&](const NativeFileDialogRequest &request, const WinePathMapper &mapper) {
        calls.push_back(QStringLiteral("panel ") + mapper.wineUserName());
        return NativeFileDialogResponse::ok({QStringLiteral("C:\\chosen.map")}, request.filterIndex);
    });
    std::optional<qint32> runningNSP = 4242;
    NativeFileDialogServer::Options options;
    options.panel = panel.presenter();
    // Reads the variable through a reference at the time of the call, so the reset further down
    // changes what the next request gets.
    options.nspPIDProvider = [&runningNSP] { return providedPID(runningNSP); };
    options.activateNSP = [&](std::optional<qint32> pid) {
        activatedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        // -1 stands for a missing id, so both cases can be compared as text.
        calls.push_back(QStringLiteral("activate %1").arg(pid.value_or(-1)));
    };
    // A second server with its own options; the one from the fixture is never started in this
    // test.
    NativeFileDialogServer withFocus(kToken, m_mapper, m_logStore, options);
    const quint16 port = withFocus.start();

    std::future<Received> answer = exchange(port, {line(request(QStringLiteral("x")))});
    EXPECT_EQ(awaitFuture(answer).bytes,
              answerLine(NativeFileDialogResponse::ok({QStringLiteral("C:\\chosen.map")}, 1)));
    // The exact list fixes the order, panel before activation, and requires both to have run by
    // the time the client's exchange has ended.
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("panel tuner"), QStringLiteral("activate 4242")}));
    EXPECT_TRUE(activatedOnMainThread);

    // NSP gone meanwhile: the activation still runs, without an id, and
    // looks for NSP's window by name.
    runningNSP.reset();
    calls.clear();
    std::future<Received> again = exchange(port, {line(request(QStringLiteral("y")))});
    awaitFuture(again);
    EXPECT_EQ(calls, (std::vector<QString>{QStringLiteral("panel tuner"), QStringLiteral("activate -1")}));
}
