// cvnlocalauth as the workspace's programs meet it: Debian's Wine loads the
// package inside every program through secur32, and a server in one program
// accepts a client in another. Each case configures a copy of the template
// workspace with the product's own step 6 (both builds installed, the LSA
// key written, the self-check run and recorded), then drives sspi-peer.exe
// programs (tests/sspi_peer.c), passing their tokens between them.
#include "support/RunTask.h"
#include "support/TempDir.h"
#include "support/TestEnginePackage.h"
#include "support/WaitUntil.h"
#include "support/WineWorkspace.h"

#include "Foundation/LogStore.h"
#include "Setup/LocalSignInCheck.h"
#include "Setup/SetupEngine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <tuple>

namespace {

using Component = TestEnginePackage::Component;
using Answer = QMap<QString, QString>;

constexpr int kPeerAnswerTimeoutMs = 120000;
// ISC_REQ_ and ASC_REQ_ CONFIDENTIALITY, INTEGRITY, REPLAY_DETECT,
// SEQUENCE_DETECT, CONNECTION and ALLOCATE_MEMORY.
const QString kClientReq = QStringLiteral("1091c");
const QString kServerReq = QStringLiteral("2091c");

const QString kOk = QStringLiteral("0");
const QString kContinue = QStringLiteral("0x90312");
const QString kInvalidHandle = QStringLiteral("0x80090301");
const QString kLogonDenied = QStringLiteral("0x8009030c");
const QString kMessageAltered = QStringLiteral("0x8009030f");
const QString kInsufficientMemory = QStringLiteral("0x80090300");

QString peerProgram(const QString &arch)
{
    return QStringLiteral(LOCALAUTH_WINDOWS_BUILD_DIR "-%1/cvnlocalauth/sspi-peer.exe").arg(arch);
}

// One sspi-peer.exe under the workspace's Wine.
class Peer {
public:
    Peer(const QString &arch, QProcessEnvironment environment)
        : m_marker(QString::number(QRandomGenerator::system()->generate64(), 16))
    {
        environment.insert(QStringLiteral("ORVANE_PEER_MARKER"), m_marker);
        m_process.setProcessEnvironment(environment);
        m_process.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), {peerProgram(arch)});
        m_ready = readLine();
    }
    ~Peer()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    const QString &readyLine() const { return m_ready; }

    // One command and its answer, as name=value fields.
    Answer send(const QString &command)
    {
        m_process.write(command.toLatin1() + '\n');
        const QString line = readLine();
        Answer answer;
        for (const QString &field : line.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const qsizetype equals = field.indexOf(QLatin1Char('='));
            if (equals > 0)
                answer.insert(field.left(equals), field.mid(equals + 1));
        }
        if (answer.isEmpty())
            answer.insert(QStringLiteral("error"), QStringLiteral("no answer to ") + command.left(40));
        return answer;
    }

    // The Linux process of the Windows program: Wine starts it through
    // start.exe, so it is the process of this peer's marker that maps the
    // program's image. 0 when there is none.
    QString status(const QString &command) { return send(command)[QStringLiteral("status")]; }
    QString token(const QString &command) { return send(command)[QStringLiteral("token")]; }

    qint64 unixProcessId() const
    {
        const QByteArray marker = "ORVANE_PEER_MARKER=" + m_marker.toLatin1();
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number)
                continue;
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid)), maps(QStringLiteral("/proc/%1/maps").arg(pid));
            if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(marker))
                continue;
            if (maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/sspi-peer.exe"))
                return pid;
        }
        return 0;
    }

    // Kills the program itself, as a crash would.
    void kill()
    {
        if (const qint64 pid = unixProcessId())
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        m_process.waitForFinished(30000);
    }

private:
    QString readLine()
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < kPeerAnswerTimeoutMs
               && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(1000);
        return QString::fromLatin1(m_process.readLine()).trimmed();
    }

    QString m_marker;
    QProcess m_process;
    QString m_ready;
};

QString flipped(const QString &hex, int byteOffset)
{
    QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    bytes[byteOffset] = static_cast<char>(bytes[byteOffset] ^ 0x01);
    return QString::fromLatin1(bytes.toHex());
}

// The tokens of one exchange.
struct Tokens {
    QString negotiate, challenge, authenticate;
};

// A copy of the template configured by step 6, shared by the case.
class SignInWorkspace : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            workspace = std::make_unique<WineWorkspace>();
            package = std::make_unique<TestEnginePackage>(workspace->root());
            if (plantRefusingPackage)
                plantRefusingPackage(*package);
            const EngineConfig config = package->config();
            const SetupEngine engine(config, workspace->logStore(), WineRunner(config, workspace->logStore()));
            // Step 6: the sign-in package, then the .NET environment.
            testsupport::runTask(engine.installLocalAuthIfNeeded(QStringLiteral("setup.log")));
            testsupport::runTask(engine.installDotNetGcEnvIfNeeded(QStringLiteral("setup.log")));
        } catch (const std::exception &error) {
            setUpError = error.what();
        }
    }
    static void TearDownTestSuite()
    {
        package.reset();
        workspace.reset();
    }
    void SetUp() override
    {
        if (!setUpError.empty())
            GTEST_SKIP() << setUpError;
    }

    static QProcessEnvironment environment()
    {
        QProcessEnvironment environment = WineWorkspace::templateProgramEnvironment();
        environment.insert(QStringLiteral("WINEPREFIX"), workspace->prefixDirectory());
        return environment;
    }
    static std::unique_ptr<Peer> peer(const QString &arch)
    {
        auto made = std::make_unique<Peer>(arch, environment());
        EXPECT_TRUE(made->readyLine().contains(QStringLiteral("package=1"))) << made->readyLine().toStdString();
        return made;
    }
    static QString setupLog()
    {
        QFile log(package->config().logsDirectory() + QStringLiteral("/setup.log"));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }
    static SetupSnapshot inspect()
    {
        const EngineConfig config = package->config();
        return SetupEngine(config, workspace->logStore(), WineRunner(config, workspace->logStore())).inspectOfflineState();
    }

    // A 32-bit client holding a NEGOTIATE, and two 64-bit programs with
    // server credentials.
    struct ClientAndServers {
        std::unique_ptr<Peer> client, server, other;
        QString negotiate;
    };
    static ClientAndServers clientAndTwoServers()
    {
        ClientAndServers p{peer(QStringLiteral("i686")), peer(QStringLiteral("x86_64")), peer(QStringLiteral("x86_64")),
                           QString()};
        EXPECT_EQ(p.client->status(QStringLiteral("acquire 0 out")), kOk);
        EXPECT_EQ(p.server->status(QStringLiteral("acquire 0 in")), kOk);
        EXPECT_EQ(p.other->status(QStringLiteral("acquire 0 in")), kOk);
        p.negotiate = p.client->token(QStringLiteral("init 0 %1 HTTP/localhost -").arg(kClientReq));
        return p;
    }

    // Every program's package reads `value` from GetTickCount from now on:
    // the programs of a workspace share one clock, as real ticks are.
    static void setTick(std::initializer_list<Peer *> peers, quint32 value)
    {
        for (Peer *p : peers)
            EXPECT_EQ(p->send(QStringLiteral("tick ") + QString::number(value, 16))[QStringLiteral("patched")],
                      QStringLiteral("1"));
    }

    // The first three legs, through to the client's completion.
    static Tokens answerChallenge(Peer &client, int clientSide, Peer &server, int serverSide)
    {
        Tokens t;
        const QString c = QString::number(clientSide), s = QString::number(serverSide);
        EXPECT_EQ(client.status(QStringLiteral("acquire %1 out").arg(c)), kOk);
        EXPECT_EQ(server.status(QStringLiteral("acquire %1 in").arg(s)), kOk);
        Answer a = client.send(QStringLiteral("init %1 %2 HTTP/localhost -").arg(c, kClientReq));
        EXPECT_EQ(a[QStringLiteral("status")], kContinue);
        t.negotiate = a[QStringLiteral("token")];
        a = server.send(QStringLiteral("accept %1 %2 %3").arg(s, kServerReq, t.negotiate));
        EXPECT_EQ(a[QStringLiteral("status")], kContinue);
        t.challenge = a[QStringLiteral("token")];
        a = client.send(QStringLiteral("init %1 %2 HTTP/localhost %3").arg(c, kClientReq, t.challenge));
        EXPECT_EQ(a[QStringLiteral("status")], kOk);
        // Allocated tokens reach the caller as plain tokens it frees.
        EXPECT_EQ(a[QStringLiteral("type")], QStringLiteral("0x2"));
        EXPECT_EQ(a[QStringLiteral("freed")], kOk);
        t.authenticate = a[QStringLiteral("token")];
        return t;
    }
    static Tokens signIn(Peer &client, int clientSide, Peer &server, int serverSide)
    {
        Tokens t = answerChallenge(client, clientSide, server, serverSide);
        const Answer a = server.send(QStringLiteral("accept %1 %2 %3").arg(serverSide).arg(kServerReq, t.authenticate));
        EXPECT_EQ(a[QStringLiteral("status")], kOk);
        EXPECT_EQ(a[QStringLiteral("token")], QStringLiteral("-"));
        return t;
    }

    // What a signed-in pair can do: the server knows the client's user, both
    // hold the same key, and messages go both ways signed and sealed, with a
    // changed one refused.
    static void expectSignedIn(Peer &client, int clientSide, Peer &server, int serverSide)
    {
        const QString c = QString::number(clientSide), s = QString::number(serverSide);
        const Answer names = server.send(QStringLiteral("names ") + s);
        EXPECT_EQ(names[QStringLiteral("status")], kOk);
        const QString user = QString::fromUtf8(QByteArray::fromHex(names[QStringLiteral("name")].toLatin1()));
        EXPECT_EQ(user, QString::fromUtf8(QByteArray::fromHex(client.send(QStringLiteral("whoami"))[QStringLiteral("name")].toLatin1())));
        EXPECT_TRUE(user.contains(QLatin1Char('\\'))) << user.toStdString();
        EXPECT_EQ(client.send(QStringLiteral("key ") + c)[QStringLiteral("key")],
                  server.send(QStringLiteral("key ") + s)[QStringLiteral("key")]);

        const QString message = QStringLiteral("6d657373616765206f6e65");
        for (auto [from, fromSide, to, toSide] :
             {std::tuple{&client, c, &server, s}, std::tuple{&server, s, &client, c}}) {
            const Answer signature = from->send(QStringLiteral("sign %1 %2").arg(fromSide, message));
            EXPECT_EQ(signature[QStringLiteral("status")], kOk);
            EXPECT_EQ(to->status(QStringLiteral("verify %1 %2 %3").arg(toSide, flipped(message, 2),
                                                                     signature[QStringLiteral("sig")])),
                      kMessageAltered);
            EXPECT_EQ(to->status(QStringLiteral("verify %1 %2 %3").arg(toSide, message, signature[QStringLiteral("sig")])),
                      kOk);

            const Answer sealed = from->send(QStringLiteral("seal %1 %2").arg(fromSide, message));
            EXPECT_EQ(sealed[QStringLiteral("status")], kOk);
            EXPECT_NE(sealed[QStringLiteral("data")], message);
            EXPECT_EQ(to->status(QStringLiteral("unseal %1 %2 %3").arg(toSide, flipped(sealed[QStringLiteral("data")], 0),
                                                                     sealed[QStringLiteral("sig")])),
                      kMessageAltered);
            const Answer opened = to->send(
                QStringLiteral("unseal %1 %2 %3").arg(toSide, sealed[QStringLiteral("data")], sealed[QStringLiteral("sig")]));
            EXPECT_EQ(opened[QStringLiteral("status")], kOk);
            EXPECT_EQ(opened[QStringLiteral("data")], message);
            EXPECT_EQ(opened[QStringLiteral("qop")], QStringLiteral("0"));
        }
    }

    static inline std::unique_ptr<WineWorkspace> workspace;
    static inline std::unique_ptr<TestEnginePackage> package;
    static inline std::string setUpError;
    // Set by a case that installs a package which refuses every sign-in.
    static inline void (*plantRefusingPackage)(TestEnginePackage &) = nullptr;
};

using Widths = std::tuple<const char *, const char *>;

class SignInAcrossPrograms : public SignInWorkspace, public ::testing::WithParamInterface<Widths> {
protected:
    QString clientArch() const { return QString::fromLatin1(std::get<0>(GetParam())); }
    QString serverArch() const { return QString::fromLatin1(std::get<1>(GetParam())); }
};

TEST_P(SignInAcrossPrograms, BothCompleteAndSignAndSealBothWays)
{
    auto client = peer(clientArch());
    auto server = peer(serverArch());
    signIn(*client, 0, *server, 0);
    expectSignedIn(*client, 0, *server, 0);
    EXPECT_EQ(client->status(QStringLiteral("delete 0")), kOk);
    EXPECT_EQ(server->status(QStringLiteral("delete 0")), kOk);
}

// One changed byte in any token is refused, and the exchange it belonged to
// cannot be finished afterwards with the genuine token; a replayed answer is
// refused too.
TEST_P(SignInAcrossPrograms, AlteredTokensAndReplaysAreRefused)
{
    auto client = peer(clientArch());
    auto server = peer(serverArch());

    // The NEGOTIATE's flags.
    EXPECT_EQ(client->status(QStringLiteral("acquire 0 out")), kOk);
    EXPECT_EQ(server->status(QStringLiteral("acquire 0 in")), kOk);
    const QString negotiate = client->token(QStringLiteral("init 0 %1 HTTP/localhost -").arg(kClientReq));
    EXPECT_EQ(server->status(QStringLiteral("accept 0 %1 %2").arg(kServerReq, flipped(negotiate, 14))),
              kLogonDenied);

    // The CHALLENGE's server challenge, then its version: the client's
    // context fails and takes no genuine CHALLENGE after.
    EXPECT_EQ(client->status(QStringLiteral("acquire 1 out")), kOk);
    EXPECT_EQ(server->status(QStringLiteral("acquire 1 in")), kOk);
    for (const int at : {24, 50}) {
        SCOPED_TRACE(at);
        const QString n = client->token(QStringLiteral("init 1 %1 HTTP/localhost -").arg(kClientReq));
        const QString challenge = server->token(QStringLiteral("accept 1 %1 %2").arg(kServerReq, n));
        EXPECT_EQ(client->status(QStringLiteral("init 1 %1 HTTP/localhost %2").arg(kClientReq, flipped(challenge, at))),
                  kLogonDenied);
        EXPECT_EQ(client->status(QStringLiteral("init 1 %1 HTTP/localhost %2").arg(kClientReq, challenge)),
                  kLogonDenied);
        EXPECT_EQ(server->status(QStringLiteral("delete 1")), kOk);
        EXPECT_EQ(client->status(QStringLiteral("delete 1")), kOk);
    }

    // The AUTHENTICATE's flags, version, MIC and proof: the server's context
    // fails, its challenge is gone, and the genuine answer is refused after.
    for (const int at : {60, 64, 72, 88}) {
        SCOPED_TRACE(at);
        const Tokens t = answerChallenge(*client, 2, *server, 2);
        EXPECT_EQ(server->send(QStringLiteral("table"))[QStringLiteral("count")], QStringLiteral("1"));
        EXPECT_EQ(server->status(QStringLiteral("accept 2 %1 %2").arg(kServerReq, flipped(t.authenticate, at))),
                  kLogonDenied);
        EXPECT_EQ(server->send(QStringLiteral("table"))[QStringLiteral("count")], QStringLiteral("0"));
        EXPECT_EQ(server->status(QStringLiteral("accept 2 %1 %2").arg(kServerReq, t.authenticate)),
                  kLogonDenied);
        client->send(QStringLiteral("delete 2"));
        server->send(QStringLiteral("delete 2"));
    }

    // A replayed AUTHENTICATE: to the completed server context, to a new one,
    // and its CHALLENGE to a new client context.
    const Tokens t = signIn(*client, 3, *server, 3);
    EXPECT_EQ(server->status(QStringLiteral("accept 3 %1 %2").arg(kServerReq, t.authenticate)),
              kLogonDenied);
    EXPECT_EQ(server->status(QStringLiteral("acquire 4 in")), kOk);
    EXPECT_EQ(server->status(QStringLiteral("accept 4 %1 %2").arg(kServerReq, t.negotiate)), kContinue);
    EXPECT_EQ(server->status(QStringLiteral("accept 4 %1 %2").arg(kServerReq, t.authenticate)),
              kLogonDenied);
    EXPECT_EQ(client->status(QStringLiteral("acquire 4 out")), kOk);
    client->send(QStringLiteral("init 4 %1 HTTP/localhost -").arg(kClientReq));
    EXPECT_EQ(client->status(QStringLiteral("init 4 %1 HTTP/localhost %2").arg(kClientReq, t.challenge)),
              kLogonDenied);
}

INSTANTIATE_TEST_SUITE_P(Widths, SignInAcrossPrograms,
                         ::testing::Values(Widths{"i686", "i686"}, Widths{"x86_64", "x86_64"}, Widths{"i686", "x86_64"}),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param)) + "_client_" + std::get<1>(info.param)
                                  + "_server";
                         });

using SignInWorkspaceTest = SignInWorkspace;

// A client and a server inside one program, in each width.
TEST_F(SignInWorkspaceTest, TheSameExchangeInsideOneProgram)
{
    for (const QString &arch : {QStringLiteral("i686"), QStringLiteral("x86_64")}) {
        SCOPED_TRACE(arch.toStdString());
        auto program = peer(arch);
        signIn(*program, 0, *program, 1);
        expectSignedIn(*program, 0, *program, 1);
    }
}

// A third program can neither use the handles of another nor finish its
// exchange: the package's entry points refuse the handles, the challenge
// once answered is answered, and its own server takes no other's answer.
TEST_F(SignInWorkspaceTest, AThirdProgramCannotUseAnothersHandlesOrExchange)
{
    auto client = peer(QStringLiteral("i686"));
    auto server = peer(QStringLiteral("x86_64"));
    auto third = peer(QStringLiteral("x86_64"));
    const Tokens t = answerChallenge(*client, 0, *server, 0);

    for (Peer *owner : {client.get(), server.get()}) {
        const Answer handles = owner->send(QStringLiteral("handles 0"));
        ASSERT_NE(handles[QStringLiteral("ctx")], QStringLiteral("0"));
        const Answer foreign =
            third->send(QStringLiteral("foreign %1 %2").arg(handles[QStringLiteral("cred")], handles[QStringLiteral("ctx")]));
        for (const char *call : {"query", "init", "accept", "delete", "free"})
            EXPECT_EQ(foreign[QString::fromLatin1(call)], kInvalidHandle) << call;
    }

    EXPECT_EQ(third->status(QStringLiteral("acquire 0 both")), kOk);
    third->send(QStringLiteral("init 0 %1 HTTP/localhost -").arg(kClientReq));
    EXPECT_EQ(third->status(QStringLiteral("init 0 %1 HTTP/localhost %2").arg(kClientReq, t.challenge)),
              kLogonDenied);
    EXPECT_EQ(third->status(QStringLiteral("acquire 1 in")), kOk);
    EXPECT_EQ(third->status(QStringLiteral("accept 1 %1 %2").arg(kServerReq, t.negotiate)), kContinue);
    EXPECT_EQ(third->status(QStringLiteral("accept 1 %1 %2").arg(kServerReq, t.authenticate)),
              kLogonDenied);

    // The exchange it tried to take over still completes.
    EXPECT_EQ(server->status(QStringLiteral("accept 0 %1 %2").arg(kServerReq, t.authenticate)), kOk);
    expectSignedIn(*client, 0, *server, 0);
}

// The shared table keeps the package's lives, on the tick seam of the
// harness: an unanswered challenge lives 120 s, an answered one 30 s after
// its answer, across the tick counter's wrap.
TEST_F(SignInWorkspaceTest, SharedChallengesExpireByTheirLives)
{
    auto client = peer(QStringLiteral("i686"));
    auto server = peer(QStringLiteral("x86_64"));
    const auto tick = [&](quint32 value) { setTick({client.get(), server.get()}, value); };
    const quint32 start = 0xFFFF0000u; // 65.5 s before the wrap
    for (const QString &side : {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}) {
        EXPECT_EQ(client->status(QStringLiteral("acquire %1 out").arg(side)), kOk);
        EXPECT_EQ(server->status(QStringLiteral("acquire %1 in").arg(side)), kOk);
    }

    // Unanswered for 120 s and 1 ms: gone.
    tick(start);
    QString negotiate = client->token(QStringLiteral("init 0 %1 HTTP/localhost -").arg(kClientReq));
    QString challenge = server->token(QStringLiteral("accept 0 %1 %2").arg(kServerReq, negotiate));
    tick(start + 120001u);
    EXPECT_EQ(client->status(QStringLiteral("init 0 %1 HTTP/localhost %2").arg(kClientReq, challenge)),
              kLogonDenied);
    EXPECT_EQ(server->send(QStringLiteral("table"))[QStringLiteral("count")], QStringLiteral("0"));

    // Unanswered for exactly 120 s: still there; answered, then 30 s and
    // 1 ms later the server finds no answer.
    const quint32 later = start + 200000u;
    tick(later);
    negotiate = client->token(QStringLiteral("init 1 %1 HTTP/localhost -").arg(kClientReq));
    challenge = server->token(QStringLiteral("accept 1 %1 %2").arg(kServerReq, negotiate));
    tick(later + 120000u);
    const Answer answered = client->send(QStringLiteral("init 1 %1 HTTP/localhost %2").arg(kClientReq, challenge));
    EXPECT_EQ(answered[QStringLiteral("status")], kOk);
    tick(later + 150001u);
    EXPECT_EQ(server->status(QStringLiteral("accept 1 %1 %2").arg(kServerReq, answered[QStringLiteral("token")])),
              kLogonDenied);

    // Answered and presented 30 s after the answer: accepted.
    tick(later + 300000u);
    const Tokens t = answerChallenge(*client, 2, *server, 2);
    tick(later + 330000u);
    EXPECT_EQ(server->status(QStringLiteral("accept 2 %1 %2").arg(kServerReq, t.authenticate)), kOk);
}

// The quotas of the shared table: the 33rd challenge of one program drops
// its oldest unanswered one; with 32 answered ones waiting a 33rd is refused,
// while another program is not held back by them.
TEST_F(SignInWorkspaceTest, SharedChallengesKeepEachServersQuota)
{
    auto [client, server, other, negotiate] = clientAndTwoServers();
    const QString thirtyTwoContinues = QStringList(32, kContinue).join(QLatin1Char(','));
    const QString thirtyTwoOks = QStringList(32, kOk).join(QLatin1Char(','));

    // 32 challenges made a millisecond apart, then a 33rd: the first goes.
    QStringList challenges;
    for (int i = 0; i < 33; ++i) {
        setTick({client.get(), server.get(), other.get()}, 0x10000u + static_cast<quint32>(i));
        const Answer a = server->send(QStringLiteral("many_accept 0 1 %1 %2").arg(kServerReq, negotiate));
        ASSERT_EQ(a[QStringLiteral("statuses")], kContinue);
        challenges << a[QStringLiteral("challenges")];
    }
    EXPECT_EQ(server->send(QStringLiteral("table"))[QStringLiteral("count")], QStringLiteral("32"));
    EXPECT_EQ(client->send(QStringLiteral("many_answer 0 %1 %2").arg(kClientReq, challenges[0]))[QStringLiteral("statuses")],
              kLogonDenied);

    // The other 32 answered: a 33rd of that server is refused, another
    // program's is not.
    EXPECT_EQ(client->send(QStringLiteral("many_answer 0 %1 %2").arg(kClientReq, challenges.mid(1).join(QLatin1Char(','))))[QStringLiteral("statuses")],
              thirtyTwoOks);
    EXPECT_EQ(server->send(QStringLiteral("many_accept 0 1 %1 %2").arg(kServerReq, negotiate))[QStringLiteral("statuses")],
              kInsufficientMemory);
    EXPECT_EQ(other->send(QStringLiteral("many_accept 0 32 %1 %2").arg(kServerReq, negotiate))[QStringLiteral("statuses")],
              thirtyTwoContinues);
    EXPECT_EQ(other->send(QStringLiteral("table"))[QStringLiteral("count")], QStringLiteral("64"));
}

// A program killed in the middle of an exchange leaves its challenge to the
// next reap of any other program: once a second has passed, the challenge
// is gone, and a client's answer to it is refused.
TEST_F(SignInWorkspaceTest, AProgramKilledMidExchangeLosesItsChallengeAtTheNextReap)
{
    auto [client, server, bystander, negotiate] = clientAndTwoServers();
    setTick({client.get(), server.get(), bystander.get()}, 0x100000u);
    const QString challenge = server->token(QStringLiteral("accept 0 %1 %2").arg(kServerReq, negotiate));
    bystander->send(QStringLiteral("many_accept 0 1 %1 %2").arg(kServerReq, negotiate));
    EXPECT_EQ(bystander->send(QStringLiteral("table"))[QStringLiteral("count")], QStringLiteral("2"));

    server->kill();
    // Less than a second after its last reap the bystander does not look.
    setTick({client.get(), bystander.get()}, 0x100000u + 999u);
    bystander->send(QStringLiteral("many_accept 0 1 %1 %2").arg(kServerReq, negotiate));
    EXPECT_EQ(bystander->send(QStringLiteral("table"))[QStringLiteral("count")], QStringLiteral("3"));
    // A second after, its next context reaps the dead server's challenge.
    setTick({client.get(), bystander.get()}, 0x100000u + 1000u);
    bystander->send(QStringLiteral("many_accept 0 1 %1 %2").arg(kServerReq, negotiate));
    EXPECT_EQ(bystander->send(QStringLiteral("table"))[QStringLiteral("count")], QStringLiteral("3"));
    EXPECT_EQ(client->status(QStringLiteral("init 0 %1 HTTP/localhost %2").arg(kClientReq, challenge)),
              kLogonDenied);

    // A client killed after answering leaves the server waiting for nothing.
    auto server2 = peer(QStringLiteral("x86_64"));
    auto client2 = peer(QStringLiteral("i686"));
    const Tokens t = answerChallenge(*client2, 0, *server2, 0);
    client2->kill();
    EXPECT_EQ(server2->status(QStringLiteral("accept 0 %1 %2").arg(kServerReq, t.authenticate)), kOk);
}

// The table lies in RAM only: its section is backed by a file of the
// user's runtime folder that no longer has a name, and a consumed
// challenge's key is wiped from it.
TEST_F(SignInWorkspaceTest, TheSharedTableIsInRamAndWipedWhenAChallengeGoes)
{
    auto client = peer(QStringLiteral("i686"));
    auto server = peer(QStringLiteral("x86_64"));
    const Tokens t = answerChallenge(*client, 0, *server, 0);
    const QString key = client->send(QStringLiteral("key 0"))[QStringLiteral("key")];
    ASSERT_EQ(key.size(), 32);
    EXPECT_EQ(server->send(QStringLiteral("table ") + key)[QStringLiteral("found")], QStringLiteral("1"));
    EXPECT_EQ(server->status(QStringLiteral("accept 0 %1 %2").arg(kServerReq, t.authenticate)), kOk);
    EXPECT_EQ(server->send(QStringLiteral("table ") + key)[QStringLiteral("found")], QStringLiteral("0"));

    // The section's file lies in the runtime folder (a RAM file system, the
    // user's alone) and goes with the last program that holds the table.
    const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    ASSERT_FALSE(runtimeFolder.isEmpty());
    const QByteArray maps = TempDir::readFile(QStringLiteral("/proc/%1/maps").arg(server->unixProcessId()));
    QByteArray backing;
    for (const QByteArray &line : maps.split('\n'))
        if (line.contains("/cvnlocalauth-"))
            backing = line;
    EXPECT_TRUE(backing.contains(runtimeFolder.toUtf8() + "/cvnlocalauth-")) << maps.toStdString();
    EXPECT_EQ(QDir(runtimeFolder).entryList({QStringLiteral("cvnlocalauth-*")}, QDir::Files).size(), 1);
    client.reset();
    server.reset();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return QDir(runtimeFolder).entryList({QStringLiteral("cvnlocalauth-*")}, QDir::Files).isEmpty(); },
        30000));
}

// Step 6 ran the package's self-check in both widths and recorded that it
// works: the inspection reads the sign-in as ready and wants no repair.
TEST_F(SignInWorkspaceTest, StepSixRecordsAWorkingSelfCheck)
{
    const QString log = setupLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Enabled local sign-in (cvnlocalauth) and verified LSA subkeys.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Local sign-in check passed"))) << log.toStdString();
    EXPECT_TRUE(QFile::exists(LocalSignInCheckRecord::path(workspace->prefixDirectory())));
    EXPECT_EQ(LocalSignInCheckRecord::read(workspace->prefixDirectory()), LocalSignInCheck::works);

    // Run again, the step finds everything in place and checks nothing.
    const EngineConfig config = package->config();
    const SetupEngine engine(config, workspace->logStore(), WineRunner(config, workspace->logStore()));
    EXPECT_TRUE(testsupport::runTask(engine.installLocalAuthIfNeeded(QStringLiteral("setup.log"))));
    const QString tail = setupLog().mid(log.size());
    EXPECT_TRUE(tail.contains(QStringLiteral("already installed and verified")));
    EXPECT_FALSE(tail.contains(QStringLiteral("Local sign-in check"))) << tail.toStdString();
}

// A package that refuses every sign-in (here the real build with its runtime
// folder's variable renamed, so it has no place for its challenges): step 6
// still installs it, but records the failed check with its reason.
void plantPackageWithoutRuntimeFolder(TestEnginePackage &package)
{
    for (const Component component : {Component::localAuthArm64x, Component::localAuthI686}) {
        QByteArray dll = TempDir::readFile(package.path(component));
        const QByteArray name = QStringLiteral("XDG_RUNTIME_DIR").toUtf8();
        QByteArray wide, renamed;
        for (const char ch : name)
            wide.append(ch).append('\0');
        renamed = wide;
        renamed[renamed.size() - 2] = 'X';
        if (dll.indexOf(wide) < 0)
            throw std::runtime_error("the package names no runtime folder");
        TempDir::writeFileAt(package.path(component), dll.replace(wide, renamed));
    }
}

class RefusingPackageWorkspace : public SignInWorkspace {
protected:
    static void SetUpTestSuite()
    {
        plantRefusingPackage = plantPackageWithoutRuntimeFolder;
        SignInWorkspace::SetUpTestSuite();
    }
};

TEST_F(RefusingPackageWorkspace, StepSixRecordsAFailedSelfCheckWithItsReason)
{
    const QString log = setupLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Enabled local sign-in (cvnlocalauth) and verified LSA subkeys.")));
    EXPECT_TRUE(log.contains(QStringLiteral("Local sign-in check FAILED")));
    EXPECT_TRUE(log.contains(QStringLiteral("32-bit failed: AcceptSecurityContext with the NEGOTIATE (0x80090304)")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("64-bit failed: AcceptSecurityContext with the NEGOTIATE (0x80090304)")));
    const SetupSnapshot snapshot = inspect();
    EXPECT_TRUE(snapshot.localAuthInstalled);
    EXPECT_EQ(snapshot.localSignInCheck, LocalSignInCheck::fails);
    EXPECT_FALSE(snapshot.needsPrefixRepair());
}

} // namespace
