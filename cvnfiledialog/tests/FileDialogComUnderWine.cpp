// The file dialogs as NSP meets them: in a workspace copy where setup's own
// step installed and registered cvnfiledialog, a Windows program creates the
// dialogs through CoCreateInstance and shows them, answered either by a
// loopback server here that plays the host's file-dialog server from a
// script, or by the host's own server with a scripted presenter behind it.
// Every case runs the 32-bit and the 64-bit program, on a virtual display of
// its own, since Wine's own dialog is a real window.
#include "support/FakeFileDialogPresenter.h"
#include "support/RunTask.h"
#include "support/TestEnginePackage.h"
#include "support/VirtualDisplay.h"
#include "support/WineWorkspace.h"

#include "Session/NativeFileDialogServer.h"
#include "Setup/SetupEngine.h"

#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kProbeTimeoutMs = 90000;
// Wine's own dialog must stand in for the host's panel at once: at most the
// client's 2-second connect time-out.
constexpr int kFallbackWindowMs = 2000;
// Held back so the program can look at its owner window while Show waits.
constexpr int kSlowAnswerMs = 1500;
// Processor time a Show may use while it waits that long; a wait that keeps
// waking spends a good part of it.
constexpr int kIdleShowCpuMs = 250;

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr char kCancelled[] = "0x800704c7";

const QStringList kArchitectures = {QStringLiteral("i686"), QStringLiteral("x86_64")};

QString probeExe(const QString &arch)
{
    return QStringLiteral(ORVANE_WINDOWS_BUILD_DIR "-%1/cvnfiledialog/fd-com-probe.exe").arg(arch);
}

// One connection of the script: the answer line (without its line feed) the
// server writes after reading the request, or none to close without one.
struct Exchange {
    QByteArray answer;
    int delayMs = 0;
};

// The host's file-dialog server as a script: each connection is read up to
// its line feed, recorded, and answered by the next exchange.
class AnswerServer {
public:
    explicit AnswerServer(std::vector<Exchange> script)
        : m_script(std::move(script))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("the answer server could not listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~AnswerServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    quint16 port() const { return m_port; }
    std::vector<QByteArray> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void serve()
    {
        for (size_t next = 0; !m_stop;) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            QByteArray request;
            char chunk[4096];
            ssize_t n;
            while (!request.contains('\n') && (n = ::recv(connection, chunk, sizeof(chunk), 0)) > 0)
                request.append(chunk, n);
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request.left(request.indexOf('\n')));
            }
            if (next < m_script.size()) {
                const Exchange &exchange = m_script[next++];
                std::this_thread::sleep_for(std::chrono::milliseconds(exchange.delayMs));
                if (!exchange.answer.isNull()) {
                    const QByteArray line = exchange.answer + '\n';
                    ::send(connection, line.constData(), line.size(), MSG_NOSIGNAL);
                }
            }
            ::close(connection);
        }
    }

    std::vector<Exchange> m_script;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<QByteArray> m_requests;
    std::thread m_thread;
};

// What the program printed, one "key=value" a line; the last value of a key wins.
using ProbeOutput = QMap<QString, QString>;

class FileDialogsUnderWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_workspace = std::make_unique<WineWorkspace>();
        m_package = std::make_unique<TestEnginePackage>(m_workspace->root());
        const EngineConfig config = m_package->config();
        const WineRunner runner(config, m_workspace->logStore());
        SetupEngine setup(config, m_workspace->logStore(), runner);
        // Setup's own step installs and registers the DLL, as in a user's workspace.
        EXPECT_FALSE(testsupport::runTask(setup.installNativeFileDialogIfNeeded(QStringLiteral("setup.log"))));
        // A program that crashes under a display would otherwise wait in Wine's crash dialog.
        testsupport::runTask(runner.configureWineDialogSuppression(QStringLiteral("setup.log")));
        // Windows need a wineserver that was started with the display.
        m_workspace->stopWineserver();
        m_display = std::make_unique<VirtualDisplay>();
    }

    void TearDown() override
    {
        if (m_workspace)
            m_workspace->stopWineserver();
        m_display.reset();
    }

    // Runs a scenario of the program with the host's variables as given
    // (an absent entry is left unset).
    ProbeOutput runProbe(const QString &arch, const QString &scenario, const QMap<QString, QString> &host) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString &name : {QStringLiteral("CVN_FILEDIALOG_HOST"), QStringLiteral("CVN_FILEDIALOG_PORT"),
                                    QStringLiteral("CVN_FILEDIALOG_TOKEN"), QStringLiteral("CVN_FILEDIALOG_DEBUG")})
            environment.remove(name);
        const WineRunner runner(m_package->config(), m_workspace->logStore());
        const auto base = runner.baseEnvironment(WineOverridesMode::standard, QStringLiteral("-all"), host);
        for (auto it = base.begin(); it != base.end(); ++it)
            environment.insert(it.key(), it.value());
        environment.insert(QStringLiteral("DISPLAY"), m_display->name());

        // The host's server shows its panels through this thread's event
        // loop, so the wait keeps the loop turning.
        QProcess probe;
        QEventLoop loop;
        QTimer::singleShot(kProbeTimeoutMs, &loop, &QEventLoop::quit);
        QObject::connect(&probe, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&probe, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        probe.setProcessEnvironment(environment);
        probe.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), {probeExe(arch), scenario});
        loop.exec();
        const bool finished = probe.state() == QProcess::NotRunning;
        if (!finished)
            probe.kill(), probe.waitForFinished();
        const QString text = QString::fromUtf8(probe.readAllStandardOutput()).remove(QLatin1Char('\r'));
        ProbeOutput output;
        for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const qsizetype equals = line.indexOf(QLatin1Char('='));
            if (equals > 0)
                output.insert(line.left(equals), line.mid(equals + 1));
        }
        EXPECT_TRUE(finished) << arch.toStdString() << " " << scenario.toStdString() << " did not end:\n"
                              << text.toStdString();
        EXPECT_EQ(output.value(QStringLiteral("done")), QStringLiteral("0"))
            << arch.toStdString() << " " << scenario.toStdString() << ":\n"
            << text.toStdString() << QString::fromLocal8Bit(probe.readAllStandardError()).toStdString();
        return output;
    }

    // The host's variables for a server on 127.0.0.1 at `port`.
    static QMap<QString, QString> hostAt(quint16 port, const QString &token = QString::fromLatin1(kToken))
    {
        return {{QStringLiteral("CVN_FILEDIALOG_HOST"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("CVN_FILEDIALOG_PORT"), QString::number(port)},
                {QStringLiteral("CVN_FILEDIALOG_TOKEN"), token}};
    }

    // A scenario against a server at `port` that our own object, loaded
    // from the registered DLL, talks to.
    ProbeOutput runAgainstPort(const QString &arch, const QString &scenario, quint16 port) const
    {
        const ProbeOutput output = runProbe(arch, scenario, hostAt(port));
        EXPECT_EQ(output.value(QStringLiteral("create")), QStringLiteral("0x00000000"));
        EXPECT_EQ(output.value(QStringLiteral("ours")), QStringLiteral("1"));
        return output;
    }

    // A scenario against a server that answers with `script`; the requests it read.
    std::vector<QByteArray> runAgainstServer(const QString &arch, const QString &scenario,
                                             std::vector<Exchange> script, ProbeOutput &output) const
    {
        AnswerServer server(std::move(script));
        output = runAgainstPort(arch, scenario, server.port());
        return server.requests();
    }

    // The path mapper the session gives the host's server for this workspace.
    WinePathMapper pathMapper() const
    {
        const QDir users(m_workspace->prefixDirectory() + QStringLiteral("/drive_c/users"));
        QStringList names = users.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("Public"));
        return WinePathMapper(m_workspace->prefixDirectory(), names.value(0));
    }

    // The host's own server, with the token and a presenter of the test.
    std::unique_ptr<NativeFileDialogServer> hostServer(const FakeFileDialogPresenter &presenter) const
    {
        NativeFileDialogServer::Options options;
        options.panel = presenter.presenter();
        return std::make_unique<NativeFileDialogServer>(QString::fromLatin1(kToken), pathMapper(),
                                                        m_workspace->logStore(), std::move(options));
    }

    static QByteArray request(const char *kind, const char *rest)
    {
        return QByteArrayLiteral("{\"token\":\"") + kToken + "\",\"kind\":\"" + kind + "\"," + rest;
    }

    std::unique_ptr<WineWorkspace> m_workspace;
    std::unique_ptr<TestEnginePackage> m_package;
    std::unique_ptr<VirtualDisplay> m_display;
};

TEST_F(FileDialogsUnderWine, AnOpenDialogSendsItsSettingsAndTakesTheChosenFile)
{
    for (const QString &arch : kArchitectures) {
        SCOPED_TRACE(arch.toStdString());
        ProbeOutput out;
        const auto requests = runAgainstServer(
            arch, QStringLiteral("open-one"),
            {{R"({"status":"ok","paths":["C:\\maps\\base.map"],"filterIndex":0})", kSlowAnswerMs}}, out);
        ASSERT_EQ(requests.size(), 1u);
        // An open dialog never asks to overwrite; the file-name label is not sent.
        EXPECT_EQ(requests[0],
                  request("open", R"("title":"Open Map","okLabel":"Load","fileName":null,"defaultExt":null,)"
                                  R"("initialDir":"C:\\users","allowMultiSelect":false,"promptOverwrite":false,)"
                                  R"("showHidden":true,"filters":[{"name":"Maps","specs":["*.map","*.MAP"]},)"
                                  R"({"name":"Logs","specs":["*.csv","*.log"]}],"filterIndex":1})"));
        EXPECT_EQ(out.value("defaultOptions"), "0x1800");
        EXPECT_EQ(out.value("show"), "0x00000000");
        // While the host thinks, the owner is disabled but its messages are still served.
        EXPECT_EQ(out.value("ownerDisabledDuringShow"), "1");
        EXPECT_EQ(out.value("ownerAnsweredDuringShow"), "1");
        EXPECT_EQ(out.value("ownerEnabledAfter"), "1");
        EXPECT_EQ(out.value("result"), "C:\\maps\\base.map");
        EXPECT_EQ(out.value("resultName"), "base.map");
        EXPECT_EQ(out.value("parentPath"), "C:\\maps");
        EXPECT_EQ(out.value("count"), "1");
        EXPECT_EQ(out.value("typeIndex"), "1");
        EXPECT_EQ(out.value("fileName"), "base.map");
    }
}

TEST_F(FileDialogsUnderWine, AMultiSelectOpenDialogTakesEveryPathAndTheChosenType)
{
    for (const QString &arch : kArchitectures) {
        SCOPED_TRACE(arch.toStdString());
        ProbeOutput out;
        const auto requests = runAgainstServer(
            arch, QStringLiteral("open-multi"),
            {{R"({"status":"ok","paths":["C:\\logs\\run1.csv","Z:\\home\\tuner\\a\/b.log"],"filterIndex":2})",
              kSlowAnswerMs}},
            out);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0],
                  request("open", R"("title":null,"okLabel":null,"fileName":null,"defaultExt":null,)"
                                  R"("initialDir":null,"allowMultiSelect":true,"promptOverwrite":false,)"
                                  R"("showHidden":false,"filters":[{"name":"Maps","specs":["*.map","*.MAP"]},)"
                                  R"({"name":"Logs","specs":["*.csv","*.log"]},{"name":"All Files","specs":["*.*"]}],)"
                                  R"("filterIndex":0})"));
        EXPECT_EQ(out.value("show"), "0x00000000");
        EXPECT_EQ(out.value("count"), "2");
        EXPECT_EQ(out.value("path0"), "C:\\logs\\run1.csv");
        EXPECT_EQ(out.value("path1"), "Z:\\home\\tuner\\a/b.log");
        EXPECT_EQ(out.value("itemAtCount"), "0x80070057");
        EXPECT_EQ(out.value("result"), "C:\\logs\\run1.csv");
        EXPECT_EQ(out.value("typeIndex"), "3");
        EXPECT_EQ(out.value("fileName"), "run1.csv");
        // A quit message that arrives while the host thinks waits for the
        // caller's own loop, and the wait stays idle meanwhile.
        EXPECT_EQ(out.value("quitKept"), "1");
        EXPECT_LT(out.value("showCpuMs").toInt(), kIdleShowCpuMs);
    }
}

TEST_F(FileDialogsUnderWine, ASaveDialogAsksToOverwriteAndNeverForSeveralFiles)
{
    for (const QString &arch : kArchitectures) {
        SCOPED_TRACE(arch.toStdString());
        ProbeOutput out;
        const auto requests = runAgainstServer(
            arch, QStringLiteral("save"), {{R"({"status":"ok","paths":["C:\\maps\\tuned.map"],"filterIndex":0})"}},
            out);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0],
                  request("save", R"("title":null,"okLabel":null,"fileName":"base.map","defaultExt":"map",)"
                                  R"("initialDir":null,"allowMultiSelect":false,"promptOverwrite":true,)"
                                  R"("showHidden":false,"filters":[],"filterIndex":0})"));
        EXPECT_EQ(out.value("defaultOptions"), "0x8802");
        EXPECT_EQ(out.value("show"), "0x00000000");
        EXPECT_EQ(out.value("result"), "C:\\maps\\tuned.map");
        EXPECT_EQ(out.value("fileName"), "tuned.map");
        EXPECT_EQ(out.value("typeIndex"), "1");
    }
}

TEST_F(FileDialogsUnderWine, AFolderPickerAsksForAFolder)
{
    for (const QString &arch : kArchitectures) {
        SCOPED_TRACE(arch.toStdString());
        ProbeOutput out;
        const auto requests = runAgainstServer(
            arch, QStringLiteral("folder"), {{R"({"status":"ok","paths":["C:\\"],"filterIndex":0})"}}, out);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0],
                  request("folder", R"("title":"Choose a folder","okLabel":null,"fileName":null,"defaultExt":null,)"
                                    R"("initialDir":null,"allowMultiSelect":false,"promptOverwrite":false,)"
                                    R"("showHidden":false,"filters":[],"filterIndex":0})"));
        EXPECT_EQ(out.value("show"), "0x00000000");
        EXPECT_EQ(out.value("result"), "C:\\");
        // A drive's root is named whole and has no parent.
        EXPECT_EQ(out.value("resultName"), "C:\\");
        EXPECT_EQ(out.value("parent"), "0x80004005");
    }
}

TEST_F(FileDialogsUnderWine, ACancelledPanelCancelsAndKeepsTheEarlierChoice)
{
    for (const QString &arch : kArchitectures) {
        SCOPED_TRACE(arch.toStdString());
        ProbeOutput out;
        const auto requests = runAgainstServer(arch, QStringLiteral("show-twice"),
                                               {{R"({"status":"ok","paths":["C:\\maps\\first.map"],"filterIndex":0})"},
                                                {R"({"status":"cancelled","paths":[],"filterIndex":0})"}},
                                               out);
        EXPECT_EQ(requests.size(), 2u);
        EXPECT_EQ(out.value("show"), "0x00000000");
        EXPECT_EQ(out.value("show2"), kCancelled);
        EXPECT_EQ(out.value("result"), "C:\\maps\\first.map");
        EXPECT_EQ(out.value("count"), "1");
    }
}

TEST_F(FileDialogsUnderWine, ASinkThatRefusesTheFileCancelsButTheChoiceIsKept)
{
    for (const QString &arch : kArchitectures) {
        SCOPED_TRACE(arch.toStdString());
        ProbeOutput out;
        runAgainstServer(arch, QStringLiteral("refuse"),
                         {{R"({"status":"ok","paths":["C:\\maps\\refused.map"],"filterIndex":0})"}}, out);
        EXPECT_EQ(out.value("cookies"), "1,2");
        EXPECT_EQ(out.value("unadvise"), "0x00000000");
        EXPECT_EQ(out.value("unadviseAgain"), "0x80070057");
        EXPECT_EQ(out.value("show"), kCancelled);
        EXPECT_EQ(out.value("unadvisedCalls"), "0");
        EXPECT_EQ(out.value("refusingCalls"), "1");
        EXPECT_EQ(out.value("result"), "C:\\maps\\refused.map");
        // The dialog let go of every sink it still held.
        EXPECT_EQ(out.value("sinkRefsAfterRelease"), "1,1");
    }
}

TEST_F(FileDialogsUnderWine, AnErrorAnswerOrAnEmptyChoiceFailsWithoutWinesDialog)
{
    for (const QString &arch : kArchitectures) {
        SCOPED_TRACE(arch.toStdString());
        ProbeOutput out;
        runAgainstServer(arch, QStringLiteral("show-twice"),
                         {{R"({"status":"error","paths":[],"filterIndex":0,"error":"invalid request json"})"},
                          {R"({"status":"ok","paths":[],"filterIndex":0})"}},
                         out);
        EXPECT_EQ(out.value("show"), "0x80004005");
        EXPECT_EQ(out.value("show2"), "0x80004005");
        EXPECT_EQ(out.value("result"), "(none)");
    }
}

TEST_F(FileDialogsUnderWine, EachClassAnswersOnlyForItsOwnInterface)
{
    for (const QString &arch : kArchitectures) {
        SCOPED_TRACE(arch.toStdString());
        // No server is needed: nothing is shown.
        const ProbeOutput out = runProbe(arch, QStringLiteral("interfaces"),
                                         {{QStringLiteral("CVN_FILEDIALOG_PORT"), QStringLiteral("9")},
                                          {QStringLiteral("CVN_FILEDIALOG_TOKEN"), QString::fromLatin1(kToken)}});
        EXPECT_EQ(out.value("ours"), "1");
        EXPECT_EQ(out.value("saveAsOpen"), "0x80004002");
        EXPECT_EQ(out.value("saveAsOpenCleared"), "1");
        EXPECT_EQ(out.value("openAsSave"), "0x80004002");
        EXPECT_EQ(out.value("saveAsModal"), "0x00000000");
        EXPECT_EQ(out.value("openAsDialog"), "0x00000000");
        EXPECT_EQ(out.value("unloadWhileAlive"), "0x00000001");
        EXPECT_EQ(out.value("unloadAfterRelease"), "0x00000000");
        EXPECT_EQ(out.value("getFolderNone"), "0x80004005");
        EXPECT_EQ(out.value("typeIndexAfterZero"), "1");
        // A folder given as Wine's own item (which spells the path in its own
        // case) comes back as ours, answering from its path.
        EXPECT_EQ(out.value("folderPath"), "C:\\windows\\system32");
        EXPECT_EQ(out.value("folderName"), "system32");
        EXPECT_EQ(out.value("folderAttributes"), "0x00000000");
        EXPECT_EQ(out.value("folderAttributeBits"), "0x60000000");
        EXPECT_EQ(out.value("compareWithWines"), "0x00000000");
        EXPECT_EQ(out.value("compareOrder"), "0");
        EXPECT_EQ(out.value("folderParent"), "C:\\windows");
        EXPECT_EQ(out.value("folderRoot"), "C:\\");
        EXPECT_EQ(out.value("rootParent"), "0x80004005");
    }
}

TEST_F(FileDialogsUnderWine, WithoutAUsableHostWinesOwnDialogOpensAtOnceWithTheSettings)
{
    // A port nothing listens on: the listener is closed again before the program runs.
    const quint16 closedPort = AnswerServer({}).port();
    // The host's own server, which drops a request with a token not its own.
    FakeFileDialogPresenter presenter;
    const auto server = hostServer(presenter);
    const quint16 hostPort = server->start();
    // 224.0.0.1 is not loopback, and the kernel never sends a TCP segment to a
    // multicast address, so even a client that tried would stay on this machine.
    const struct {
        const char *name;
        QMap<QString, QString> host;
        const char *ours; // whether our own object ran the fallback
    } cases[] = {
        {"no server configured", {}, "0"},
        {"a host that is not loopback",
         {{QStringLiteral("CVN_FILEDIALOG_HOST"), QStringLiteral("224.0.0.1")},
          {QStringLiteral("CVN_FILEDIALOG_PORT"), QString::number(closedPort)},
          {QStringLiteral("CVN_FILEDIALOG_TOKEN"), QString::fromLatin1(kToken)}},
         "0"},
        {"a port nobody listens on",
         {{QStringLiteral("CVN_FILEDIALOG_PORT"), QString::number(closedPort)},
          {QStringLiteral("CVN_FILEDIALOG_TOKEN"), QString::fromLatin1(kToken)}},
         "1"},
        {"a token the host does not know", hostAt(hostPort, QStringLiteral("fedcba9876543210fedcba9876543210")), "1"},
    };
    for (const auto &c : cases) {
        for (const QString &arch : kArchitectures) {
            SCOPED_TRACE(std::string(c.name) + " " + arch.toStdString());
            const ProbeOutput out = runProbe(arch, QStringLiteral("fallback"), c.host);
            EXPECT_EQ(out.value("ours"), c.ours);
            ASSERT_NE(out.value("windowMs"), "none");
            EXPECT_LE(out.value("windowMs").toInt(), kFallbackWindowMs);
            EXPECT_EQ(out.value("windowTitle"), "Fallback Title");
            EXPECT_EQ(out.value("windowTypes"), "2");
            // The program cancelled Wine's dialog, which says so as ours does.
            EXPECT_EQ(out.value("show"), kCancelled);
        }
    }
    // The host's server read both programs' requests and turned them away.
    EXPECT_TRUE(presenter.requests().empty());
    m_workspace->logStore()->flushAll();
    QFile appLog(m_workspace->logsDirectory() + QStringLiteral("/app.log"));
    ASSERT_TRUE(appLog.open(QIODevice::ReadOnly));
    EXPECT_EQ(appLog.readAll().count("rejected request with invalid token"), kArchitectures.size());
}

// The whole way from NSP's dialog to the host's panel and back: the host's
// own server decodes the DLL's request, hands it to the presenter on the main
// thread, and the presenter's host paths travel back through the workspace's
// path mapper as the C: and Z: paths the program reads.
TEST_F(FileDialogsUnderWine, TheHostsServerShowsEachDialogAndItsAnswerReachesTheProgram)
{
    const QString driveC = m_workspace->prefixDirectory() + QStringLiteral("/drive_c");
    const QString outside = m_workspace->root() + QStringLiteral("/outside");
    const QString outsideOnZ = QStringLiteral("Z:") + QString(outside).replace(QLatin1Char('/'), QLatin1Char('\\'));
    const FileDialogFilter maps{QStringLiteral("Maps"), {QStringLiteral("*.map"), QStringLiteral("*.MAP")}};
    const FileDialogFilter logs{QStringLiteral("Logs"), {QStringLiteral("*.csv"), QStringLiteral("*.log")}};
    const FileDialogFilter all{QStringLiteral("All Files"), {QStringLiteral("*.*")}};

    NativeFileDialogRequest openOne;
    openOne.token = QString::fromLatin1(kToken);
    openOne.title = QStringLiteral("Open Map");
    openOne.okLabel = QStringLiteral("Load");
    openOne.initialDir = QStringLiteral("C:\\users");
    openOne.showHidden = true;
    openOne.filters = {maps, logs};
    openOne.filterIndex = 1;
    NativeFileDialogRequest openMulti;
    openMulti.token = openOne.token;
    openMulti.allowMultiSelect = true;
    openMulti.filters = {maps, logs, all};
    NativeFileDialogRequest save;
    save.token = openOne.token;
    save.kind = NativeFileDialogKind::save;
    save.fileName = QStringLiteral("base.map");
    save.defaultExt = QStringLiteral("map");
    save.promptOverwrite = true;
    NativeFileDialogRequest folder;
    folder.token = openOne.token;
    folder.kind = NativeFileDialogKind::folder;
    folder.title = QStringLiteral("Choose a folder");
    NativeFileDialogRequest plainOpen;
    plainOpen.token = openOne.token;
    // A second Show starts from the name the first one chose.
    NativeFileDialogRequest reopened = plainOpen;
    reopened.fileName = QStringLiteral("first.map");

    // The presenter's answers name host paths; the server's mapper turns them
    // into the program's.
    const struct {
        const char *scenario;
        std::vector<NativeFileDialogRequest> requests;
        std::vector<NativeFileDialogResponse> answers;
        std::vector<std::pair<const char *, QString>> output;
    } cases[] = {
        {"open-one",
         {openOne},
         {NativeFileDialogResponse::ok({driveC + QStringLiteral("/maps/base.map")}, 0)},
         {{"show", QStringLiteral("0x00000000")},
          {"result", QStringLiteral("C:\\maps\\base.map")},
          {"count", QStringLiteral("1")},
          {"typeIndex", QStringLiteral("1")}}},
        {"open-multi",
         {openMulti},
         {NativeFileDialogResponse::ok({driveC + QStringLiteral("/logs/run1.csv"), outside + QStringLiteral("/b.log")}, 2)},
         {{"show", QStringLiteral("0x00000000")},
          {"count", QStringLiteral("2")},
          {"path0", QStringLiteral("C:\\logs\\run1.csv")},
          {"path1", outsideOnZ + QStringLiteral("\\b.log")},
          {"typeIndex", QStringLiteral("3")}}},
        {"save",
         {save},
         {NativeFileDialogResponse::ok({driveC + QStringLiteral("/maps/tuned.map")}, 0)},
         {{"show", QStringLiteral("0x00000000")},
          {"result", QStringLiteral("C:\\maps\\tuned.map")},
          {"fileName", QStringLiteral("tuned.map")}}},
        {"folder",
         {folder},
         {NativeFileDialogResponse::ok({outside}, 0)},
         {{"show", QStringLiteral("0x00000000")}, {"result", outsideOnZ}}},
        {"show-twice",
         {plainOpen, reopened},
         {NativeFileDialogResponse::ok({driveC + QStringLiteral("/maps/first.map")}, 0),
          NativeFileDialogResponse::cancelled(0)},
         {{"show", QStringLiteral("0x00000000")},
          {"show2", QString::fromLatin1(kCancelled)},
          {"result", QStringLiteral("C:\\maps\\first.map")}}},
    };
    for (const auto &c : cases) {
        for (const QString &arch : kArchitectures) {
            SCOPED_TRACE(std::string(c.scenario) + " " + arch.toStdString());
            FakeFileDialogPresenter presenter;
            presenter.answerWith([answers = c.answers, next = size_t(0)](const NativeFileDialogRequest &request,
                                                                         const WinePathMapper &mapper) mutable {
                if (next == answers.size())
                    return NativeFileDialogResponse::cancelled(request.filterIndex);
                NativeFileDialogResponse answer = answers[next++];
                for (QString &path : answer.paths)
                    path = mapper.windowsPath(path);
                return answer;
            });
            const auto server = hostServer(presenter);
            const ProbeOutput out = runAgainstPort(arch, QString::fromLatin1(c.scenario), server->start());
            ASSERT_EQ(presenter.requests().size(), c.requests.size());
            for (size_t i = 0; i < c.requests.size(); ++i)
                EXPECT_EQ(presenter.requests()[i].encode(), c.requests[i].encode());
            for (const auto &[key, value] : c.output)
                EXPECT_EQ(out.value(QString::fromLatin1(key)), value) << key;
        }
    }
}

} // namespace
