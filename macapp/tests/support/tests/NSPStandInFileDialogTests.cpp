// The stand-in NSP's file-dialog mode in a workspace where setup registered
// cvnfiledialog: the system's open dialog, created as NSP creates it, is
// answered by the host's own file-dialog server, and the program reports the
// choice it was handed.
#include "support/RunTask.h"
#include "support/SetupStandIns.h"
#include "support/TestEnginePackage.h"
#include "support/VirtualDisplay.h"
#include "support/WineWorkspace.h"

#include "support/FakeFileDialogPresenter.h"
#include "Session/NativeFileDialogServer.h"
#include "Setup/SetupEngine.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kProgramTimeoutMs = 90000;
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// SetUp installs the dialog component, then opens the display and builds the server without
// starting it. A test starts the server, stores its port, queues an answer and calls runStandIn(),
// which may be repeated within one test.
class NSPStandInFileDialog : public testing::Test {
protected:
    void SetUp() override
    {
        workspace = std::make_unique<WineWorkspace>();
        package = std::make_unique<TestEnginePackage>(workspace->root());
        // This runner serves the setup alone; runStandIn() makes its own for the program.
        const WineRunner runner(package->config(), workspace->logStore());
        SetupEngine setup(package->config(), workspace->logStore(), runner);
        EXPECT_FALSE(testsupport::runTask(setup.installNativeFileDialogIfNeeded(QStringLiteral("setup.log"))));
        // Windows need a wineserver that was started with the display.
        workspace->stopWineserver();
        display = std::make_unique<VirtualDisplay>();
        // The path mapper needs the Windows user's name, taken from the prefix's profile folders.
        // With "Public" and "tester" there, "Public" is dropped and "tester" is used; with no
        // other folder the name is empty.
        const QDir users(workspace->prefixDirectory() + QStringLiteral("/drive_c/users"));
        QStringList names = users.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("Public"));
        NativeFileDialogServer::Options options;
        options.panel = presenter.presenter();
        server = std::make_unique<NativeFileDialogServer>(
            QString::fromLatin1(kToken), WinePathMapper(workspace->prefixDirectory(), names.value(0)),
            workspace->logStore(), std::move(options));
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a SetUp that failed, so the workspace may be null.
        // The wineserver is stopped before the display its programs draw on goes away.
        if (workspace)
            workspace->stopWineserver();
        display.reset();
    }

    // Runs the stand-in in its file-dialog mode; the line it reported.
    QByteArray runStandIn()
    {
        const WineRunner runner(package->config(), workspace->logStore());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const auto base = runner.baseEnvironment(
            WineOverridesMode::standard, QStringLiteral("-all"),
            {{QStringLiteral("ORVANE_STANDIN_NSP_MODE"), QStringLiteral("filedialog")},
             {QStringLiteral("ORVANE_STANDIN_FILEDIALOG_OUT"), QStringLiteral("C:\\dialog-choice.txt")},
             {QStringLiteral("CVN_FILEDIALOG_HOST"), QStringLiteral("127.0.0.1")},
             {QStringLiteral("CVN_FILEDIALOG_PORT"), QString::number(port)},
             {QStringLiteral("CVN_FILEDIALOG_TOKEN"), QString::fromLatin1(kToken)}});
        // These values replace inherited ones of the same name, and DISPLAY comes last so that the
        // test's own display wins over both.
        for (auto it = base.begin(); it != base.end(); ++it)
            environment.insert(it.key(), it.value());
        environment.insert(QStringLiteral("DISPLAY"), display->name());

        // The server hands each request to the presenter on this thread's
        // loop, so the wait keeps the loop turning.
        QProcess nsp;
        QEventLoop loop;
        // With the loop as its context, the timer is dropped when the loop is destroyed and cannot
        // fire into a later run.
        QTimer::singleShot(kProgramTimeoutMs, &loop, &QEventLoop::quit);
        QObject::connect(&nsp, &QProcess::finished, &loop, &QEventLoop::quit);
        // A program that fails to start never emits finished(), so without this the wait would
        // last the full 90 s.
        QObject::connect(&nsp, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        nsp.setProcessEnvironment(environment);
        nsp.setProcessChannelMode(QProcess::ForwardedChannels);
        nsp.start(WineWorkspace::wineRoot() + QStringLiteral("/bin/wine"), {SetupStandIns::nspProgram()});
        loop.exec();
        // Still running here means the timer ended the loop. The process is killed and waited for,
        // so that it is gone before the QProcess is destroyed.
        if (nsp.state() != QProcess::NotRunning) {
            nsp.kill();
            nsp.waitForFinished();
            ADD_FAILURE() << "the stand-in did not end";
        }
        EXPECT_EQ(nsp.exitCode(), 0);
        QFile report(workspace->prefixDirectory() + QStringLiteral("/drive_c/dialog-choice.txt"));
        return report.open(QIODevice::ReadOnly) ? report.readAll() : QByteArray("(no report)");
    }

    std::unique_ptr<WineWorkspace> workspace;
    std::unique_ptr<TestEnginePackage> package;
    std::unique_ptr<VirtualDisplay> display;
    // Declared before the server, so it is destroyed after the server that was given its
    // presenter.
    FakeFileDialogPresenter presenter;
    std::unique_ptr<NativeFileDialogServer> server;
    // Passed to the program by runStandIn(), so a test sets it from the server's start() first.
    quint16 port = 0;
};

TEST_F(NSPStandInFileDialog, ReportsThePathTheHostChoseOrThatItWasCancelled)
{
    port = server->start();
    // One answer is queued for each run, just before it.
    presenter.enqueue(NativeFileDialogResponse::ok({QStringLiteral("C:\\maps\\base.map")}, 0));
    EXPECT_EQ(runStandIn(), "C:\\maps\\base.map\n");
    presenter.enqueue(NativeFileDialogResponse::cancelled(0));
    EXPECT_EQ(runStandIn(), "cancelled\n");
    // One request for each run and no more. It is an ASSERT because the next line indexes the
    // list.
    ASSERT_EQ(presenter.requests().size(), 2u);
    EXPECT_EQ(presenter.requests()[0].kind, NativeFileDialogKind::open);
}

} // namespace
