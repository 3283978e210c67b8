// The DLL's request client under real Wine, both builds: fd-client-probe.exe
// sends a golden request record through cvn_fd_request_native to a scripted
// server on the loopback address, which checks the line it receives and
// answers as the case needs. The probe changes nothing in the workspace, so
// it runs in the template itself.
#include "FileDialogGolden.h"
#include "support/WineWorkspace.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bounds one whole probe run, Wine's start included, so it is far above the limit on the connect
// itself.
constexpr int kProbeTimeoutMs = 60000;
// How long serve() waits before it looks at m_stop again, and so about how long the destructor
// waits for an idle server.
constexpr int kPollMs = 100;
// Limits each wait for more bytes, not the request as a whole. When it runs out, the partial line
// is recorded and a comparison fails instead of the thread hanging.
constexpr int kReadTimeoutMs = 20000;
// The client gives up an unanswered connect after 2 s; Wine's own start
// is not part of this, the probe measures the call alone.
constexpr int kConnectLimitMs = 3000;

// A one-line TCP server on a loopback address: reads each connection's
// request up to its line feed, then answers with `answer` (nothing: closes
// without answering).
class ScriptedServer {
public:
    explicit ScriptedServer(std::optional<std::string> answer, const char *address = "127.0.0.1")
        : m_answer(std::move(answer))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &bound.sin_addr);
        socklen_t size = sizeof(bound);
        // The port is still 0 at bind, so the kernel picks a free one and getsockname writes it
        // back into bound. Listening starts before the constructor returns, so a probe can connect
        // even if the thread has not yet reached accept.
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&bound), sizeof(bound)) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&bound), &size) != 0)
            throw std::runtime_error("cannot listen on the loopback address");
        m_port = ntohs(bound.sin_port);
        // Started last, when the listener, the port and all members the thread uses are in place.
        m_thread = std::thread([this] { serve(); });
    }

    ~ScriptedServer()
    {
        // The thread must have ended before the listener is closed, or serve() could poll a
        // descriptor number that has since been given to something else.
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    int port() const { return m_port; }

    // Returns a copy made under the lock, since the server thread may append while a test looks at
    // the list.
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd listening{m_listener, POLLIN, 0};
            // A time-out and an error both lead back to the m_stop check.
            if (::poll(&listening, 1, kPollMs) <= 0)
                continue;
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            const std::string request = readLine(connection);
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the answer or the close, so once the probe has seen either one,
                // the test finds the request in requests().
                m_requests.push_back(request);
            }
            // MSG_NOSIGNAL keeps a client that has already gone from ending the test program with
            // SIGPIPE.
            if (m_answer)
                ::send(connection, m_answer->data(), m_answer->size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    // Gathers chunks until one brings a line feed. The line feed and anything received after it
    // stay in the result, so comparing with the golden line plus "\n" also catches surplus bytes.
    // A close, error or time-out returns what came so far, perhaps nothing.
    static std::string readLine(int connection)
    {
        std::string line;
        char chunk[4096];
        for (;;) {
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, kReadTimeoutMs) <= 0)
                return line;
            const ssize_t got = ::recv(connection, chunk, sizeof(chunk), 0);
            if (got <= 0)
                return line;
            line.append(chunk, static_cast<size_t>(got));
            if (line.find('\n') != std::string::npos)
                return line;
        }
    }

    std::optional<std::string> m_answer;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// A loopback port with nothing listening on it.
int unusedPort()
{
    // The socket is bound to port 0 to get a free number from the kernel but never listens, and it
    // is closed before the number is returned.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(bound);
    ::bind(s, reinterpret_cast<sockaddr *>(&bound), sizeof(bound));
    ::getsockname(s, reinterpret_cast<sockaddr *>(&bound), &size);
    ::close(s);
    return ntohs(bound.sin_port);
}

// The -1 defaults mean that the probe did not print the value or did not finish, which keeps that
// apart from a printed 0.
struct ProbeResult {
    int exitCode = -1;
    QByteArray errors; // the client's debug log
    int configured = -1;
    // As the tests expect it: 0 when no usable answer came, 1 for chosen paths, 2 for a cancelled
    // panel.
    int status = -1;
    int count = -1;
    int index = -1;
    int hasIndex = -1;
    int elapsedMs = -1;
    int typeIndex = -1;
    QStringList paths;
};

// Returns the first match among the blank-separated fields of all lines, or -1 without one. The
// key must start the field and be followed by '=', so "index" does not pick up "typeindex=2". Text
// that is not a number gives 0.
int valueOf(const QByteArray &output, const QByteArray &key)
{
    for (const QByteArray &line : output.split('\n')) {
        for (const QByteArray &field : line.trimmed().split(' ')) {
            if (field.startsWith(key + '='))
                return field.mid(key.size() + 1).toInt();
        }
    }
    return -1;
}

ProbeResult parseProbeOutput(const QByteArray &output)
{
    ProbeResult result;
    result.configured = valueOf(output, "configured");
    result.status = valueOf(output, "status");
    result.count = valueOf(output, "count");
    result.index = valueOf(output, "index");
    result.hasIndex = valueOf(output, "has");
    result.elapsedMs = valueOf(output, "ms");
    result.typeIndex = valueOf(output, "typeindex");
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith("path="))
            continue;
        // The path is printed as four hex digits for each UTF-16 unit, which keeps it independent
        // of any console encoding: 0043003a005c becomes C:\. Trimming drops a carriage return, and
        // 5 is the length of "path=".
        const QByteArray hex = line.trimmed().mid(5);
        QString path;
        // An incomplete last group is left out. A character outside the basic plane arrives as two
        // groups, such as d83d and de00, which side by side form the pair again.
        for (qsizetype i = 0; i + 4 <= hex.size(); i += 4)
            path.append(QChar(static_cast<char16_t>(hex.mid(i, 4).toUInt(nullptr, 16))));
        result.paths << path;
    }
    return result;
}

// The three settings; std::nullopt leaves a variable unset.
struct Settings {
    // An engaged but empty QString is a different case from std::nullopt: the tests use it for a
    // variable that is set to nothing.
    std::optional<QString> host;
    std::optional<QString> port;
    std::optional<QString> token = QStringLiteral("0123456789abcdef0123456789abcdef");
};

class FileDialogClientUnderWine : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a missing workspace or
        // probe is reported once, by its path.
        ASSERT_TRUE(QFile::exists(WineWorkspace::templatePrefix() + "/system.reg"))
            << "no Wine workspace at " << WineWorkspace::templatePrefix().toStdString();
        ASSERT_TRUE(QFile::exists(probeExe())) << probeExe().toStdString();
    }

    QString probeExe() const
    {
        // The parameter is the build's architecture; both executables' paths are fixed when the
        // tests are compiled.
        return QString::fromUtf8(std::string(GetParam()) == "i686" ? FD_CLIENT_PROBE_I686 : FD_CLIENT_PROBE_X86_64);
    }

    // Runs the probe once and waits for it to end, so successive calls reach a server in call
    // order. The record names the golden request to send. Debug logging is switched on because
    // several tests check the client's messages on the error stream.
    ProbeResult runProbe(const Settings &settings, const char *record = "save-escaped")
    {
        QProcessEnvironment env = WineWorkspace::templateProgramEnvironment({
            {"CVN_FILEDIALOG_DEBUG", QStringLiteral("1")},
            {"CVN_FILEDIALOG_HOST", settings.host},
            {"CVN_FILEDIALOG_PORT", settings.port},
            {"CVN_FILEDIALOG_TOKEN", settings.token},
        });
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(WineWorkspace::wineRoot() + "/bin/wine", {probeExe(), QString::fromLatin1(record)});
        if (!process.waitForFinished(kProbeTimeoutMs)) {
            process.kill();
            // Waits for the killed process to be gone before the QProcess is destroyed. The empty
            // result then holds -1 in each number, so the caller's own checks fail as well.
            process.waitForFinished();
            ADD_FAILURE() << "the probe did not finish";
            return {};
        }
        ProbeResult result = parseProbeOutput(process.readAllStandardOutput());
        result.exitCode = process.exitCode();
        // Carriage returns are removed so that expected log lines can be written with a plain
        // "\n".
        result.errors = process.readAllStandardError().replace("\r", "");
        EXPECT_EQ(result.exitCode, 0) << result.errors.toStdString();
        return result;
    }
};

TEST_P(FileDialogClientUnderWine, SettingsItCannotUseMakeNoConnection)
{
    // The server would answer with a usable path, so a client that connected by mistake would
    // report status 1 and one path rather than quietly passing.
    ScriptedServer server(std::string("{\"status\":\"ok\",\"paths\":[\"C:\\\\x\"],\"filterIndex\":0}\n"));
    const QString port = QString::number(server.port());
    // The field configured is what the probe should report for the settings. Port 70000 is the odd
    // case: it counts as configured although it lies above 65535, and the request must still end
    // with no answer and no connection.
    const struct {
        const char *why;
        Settings settings;
        int configured;
    } cases[] = {
        {"no port", {std::nullopt, std::nullopt}, 0},
        {"no token", {std::nullopt, port, std::nullopt}, 0},
        {"empty token", {std::nullopt, port, QString()}, 0},
        {"token of 128 characters", {std::nullopt, port, QString(128, 'a')}, 0},
        {"port 0", {std::nullopt, "0"}, 0},
        {"port -5", {std::nullopt, "-5"}, 0},
        // Its value would be the server's port; only its length is wrong.
        {"port of 16 characters", {std::nullopt, port.rightJustified(16, '0')}, 0},
        {"port 70000", {std::nullopt, "70000"}, 1},
        {"host name", {"localhost", port}, 0},
        // 0.0.0.0 would reach this server on Linux if it were let through.
        {"host not loopback", {"0.0.0.0", port}, 0},
        {"host with a blank", {"127.0.0.1 ", port}, 0},
        {"empty host", {QString(), port}, 0},
        {"host too long for its buffer", {QString("127.0.0.1").leftJustified(64, '0'), port}, 0},
    };
    // All cases share the one server, so the check after the loop covers every run.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const ProbeResult result = runProbe(c.settings);
        EXPECT_EQ(result.configured, c.configured);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.count, 0);
        EXPECT_EQ(result.hasIndex, 0);
    }
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(server.requests().empty()) << server.requests().front();
}

TEST_P(FileDialogClientUnderWine, AnAnswerWithAPathReachesTheDialogAndTheRequestIsTheGoldenLine)
{
    ScriptedServer server(goldenLine("answer.ok-one") + "\n");
    // No host is set here; the log line checked below shows that the client then uses 127.0.0.1.
    const ProbeResult result = runProbe({std::nullopt, QString::number(server.port())});
    EXPECT_EQ(result.configured, 1);
    EXPECT_EQ(result.status, 1) << result.errors.toStdString();
    EXPECT_EQ(result.paths, QStringList{"C:\\users\\tuner\\Documents\\base.map"});
    EXPECT_EQ(result.index, 1);
    EXPECT_EQ(result.hasIndex, 1);
    EXPECT_EQ(result.typeIndex, 2);
    // Must be fatal, since front() below needs an element.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().front(), goldenLine("request.save-escaped") + "\n");
    EXPECT_TRUE(result.errors.contains("[cvnfiledialog] Connecting to 127.0.0.1:" + QByteArray::number(server.port())
                                       + " (kind=save, filters=2)\n"))
        << result.errors.toStdString();
}

TEST_P(FileDialogClientUnderWine, EveryGoldenRequestTravelsAsItIsWritten)
{
    // One server takes all three records. A cancelled answer is enough here, as the requests are
    // what is being compared.
    ScriptedServer server(goldenLine("answer.cancelled") + "\n");
    const std::vector<std::string> records = {"minimal", "open-multi", "folder"};
    for (const std::string &record : records) {
        SCOPED_TRACE(record);
        const ProbeResult result = runProbe({"127.0.0.1", QString::number(server.port())}, record.c_str());
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.paths.isEmpty());
        EXPECT_EQ(result.index, 2);
    }
    const std::vector<std::string> received = server.requests();
    // The probes ran one after another, so received[i] belongs to records[i]; the sizes must agree
    // before the loop indexes both.
    ASSERT_EQ(received.size(), records.size());
    for (size_t i = 0; i < records.size(); i++)
        EXPECT_EQ(received[i], goldenLine("request." + records[i]) + "\n");
}

TEST_P(FileDialogClientUnderWine, AnyLoopbackAddressIsReachedAndAnAnswerMayEndWithTheConnection)
{
    // Linux routes all of 127.0.0.0/8 to the loopback interface.
    ScriptedServer server(goldenLine("answer-in.surrogate-pair"), "127.0.0.2");
    const ProbeResult result = runProbe({"127.0.0.2", QString::number(server.port())});
    EXPECT_EQ(result.status, 1) << result.errors.toStdString();
    // The four UTF-8 bytes are U+1F600, which the probe has to print as the two units d83d de00.
    EXPECT_EQ(result.paths, QStringList{QString::fromUtf8("C:\\\xf0\x9f\x98\x80.map")});
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(FileDialogClientUnderWine, NoServerListeningFallsBackWithinTheConnectLimit)
{
    const ProbeResult result = runProbe({std::nullopt, QString::number(unusedPort())});
    EXPECT_EQ(result.configured, 1);
    EXPECT_EQ(result.status, 0);
    // The time is the probe's own measurement of the call and leaves a second above the client's
    // 2-second limit.
    EXPECT_LT(result.elapsedMs, kConnectLimitMs);
    // Either message will do, because a refusal may show up while connecting or afterwards as the
    // socket's pending error.
    EXPECT_TRUE(result.errors.contains("connect() timed out or refused") || result.errors.contains("connect() SO_ERROR="))
        << result.errors.toStdString();
}

TEST_P(FileDialogClientUnderWine, AServerThatClosesWithoutAnsweringOrAnswersNonsenseGivesNoAnswer)
{
    // The three ways to get no answer: a close without a byte, an object without a status, and a
    // status that is a number instead of a string.
    const struct {
        std::optional<std::string> answer;
        QByteArray logged;
    } cases[] = {
        {std::nullopt, "[cvnfiledialog] empty or OOM response\n"},
        {std::string("{}\n"), "[cvnfiledialog] failed to parse response JSON: {}\n"},
        {goldenLine("answer-in.status-number") + "\n", "failed to parse response JSON: {\"status\":1,"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged.toStdString());
        // Each case needs a server of its own, since a server gives the same answer to every
        // connection.
        ScriptedServer server(c.answer);
        const ProbeResult result = runProbe({std::nullopt, QString::number(server.port())});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.count, 0);
        // Shows that the client did connect, so status 0 comes from the answer and not from
        // refused settings.
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(result.errors.contains(c.logged)) << result.errors.toStdString();
    }
}

// Runs every test once for each build. The lambda puts the architecture into the test's name,
// where a plain index would stand otherwise.
INSTANTIATE_TEST_SUITE_P(Builds, FileDialogClientUnderWine, ::testing::Values("i686", "x86_64"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
