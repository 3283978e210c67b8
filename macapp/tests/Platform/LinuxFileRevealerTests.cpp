// The reveals on a desktop with no file manager on its session bus: the
// folder opens through the desktop's default handler. The program runs on an
// X server of its own (the platform whose launcher Qt uses on a desktop), with
// PATH holding only the handlers a test puts there, each a stand-in script
// that records what it was asked to open.
#include "Foundation/FileRevealer.h"
#include "Platform/LinuxFileRevealer.h"
#include "support/PrivateBus.h"
#include "support/TempDir.h"
#include "support/VirtualDisplay.h"
#include "support/WaitUntil.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

const QString kLogs = QStringLiteral("/tmp/an orvane test/logs");
const QString kArchive = QStringLiteral("/tmp/an orvane test/Backups/Orvane-Diagnostics-1.zip");

QStringList g_warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
}

class NoFileManagerOnTheBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning()) << bus.error().toStdString();
        m_path = qgetenv("PATH");
        // The bus daemon is started by now; from here on only the test's
        // handlers can be found.
        qputenv("PATH", handlers.path().toLocal8Bit());
        g_warnings.clear();
        m_previousHandler = qInstallMessageHandler(collectWarnings);
    }

    void TearDown() override
    {
        qInstallMessageHandler(m_previousHandler);
        qputenv("PATH", m_path);
        QDBusConnection::disconnectFromBus(QStringLiteral("program"));
    }

    // A handler that appends its arguments, one call a line, to <name>.calls.
    void handlerIsInstalled(const QString &name)
    {
        handlers.writeExecutable(name, QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\n")
                                           .arg(callsOf(name))
                                           .toUtf8());
    }

    QString callsOf(const QString &name) const { return records.filePath(name + QStringLiteral(".calls")); }

    QStringList calls(const QString &name) const
    {
        return QString::fromUtf8(TempDir::readFile(callsOf(name))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    PrivateBus bus;
    TempDir handlers;
    TempDir records;
    LinuxFileRevealer revealer{bus.connect(QStringLiteral("program"))};

private:
    QByteArray m_path;
    QtMessageHandler m_previousHandler = nullptr;
};

// Qt keeps the first launcher it finds for the rest of the process, so the
// cases run in this order when the binary runs them all at once (ctest runs
// each in a process of its own).

TEST_F(NoFileManagerOnTheBus, WithNoHandlerAtAllAWarningNamesTheFolder)
{
    revealer.openFolder(kLogs);
    ASSERT_TRUE(testsupport::waitUntil([&] { return g_warnings.filter(QStringLiteral("Orvane:")).size() == 1; }));
    const QString warning = g_warnings.filter(QStringLiteral("Orvane:")).constFirst();
    EXPECT_TRUE(warning.contains(kLogs)) << warning.toStdString();
    EXPECT_TRUE(warning.contains(QStringLiteral("no xdg-open, no gio"))) << warning.toStdString();
}

TEST_F(NoFileManagerOnTheBus, WithoutXdgOpenGioOpensTheFolder)
{
    handlerIsInstalled(QStringLiteral("gio"));
    revealer.openFolder(kLogs);
    revealer.revealItem(kArchive);
    ASSERT_TRUE(testsupport::waitUntil([&] { return calls(QStringLiteral("gio")).size() == 2; }));
    // A file cannot be selected without a file manager: its folder opens.
    EXPECT_EQ(calls(QStringLiteral("gio")),
              (QStringList{QStringLiteral("open file:///tmp/an%20orvane%20test/logs"),
                           QStringLiteral("open file:///tmp/an%20orvane%20test/Backups")}));
    EXPECT_TRUE(g_warnings.filter(QStringLiteral("Orvane:")).isEmpty());
}

TEST_F(NoFileManagerOnTheBus, XdgOpenIsTheDesktopsHandlerWhereItIsInstalled)
{
    handlerIsInstalled(QStringLiteral("xdg-open"));
    handlerIsInstalled(QStringLiteral("gio"));
    revealer.openFolder(kLogs);
    revealer.revealItem(kArchive);
    ASSERT_TRUE(testsupport::waitUntil([&] { return calls(QStringLiteral("xdg-open")).size() == 2; }));
    EXPECT_EQ(calls(QStringLiteral("xdg-open")), (QStringList{QStringLiteral("file:///tmp/an%20orvane%20test/logs"),
                                                              QStringLiteral("file:///tmp/an%20orvane%20test/Backups")}));
    testsupport::turnEventLoop(300);
    EXPECT_TRUE(calls(QStringLiteral("gio")).isEmpty());
}

} // namespace

int main(int argc, char **argv)
{
    // Listing the cases needs no X server.
    const bool listing = std::any_of(argv, argv + argc, [](const char *arg) {
        return std::strcmp(arg, "--gtest_list_tests") == 0;
    });
    std::unique_ptr<VirtualDisplay> display;
    if (!listing) {
        display = std::make_unique<VirtualDisplay>();
        qputenv("DISPLAY", display->name().toLocal8Bit());
        qunsetenv("WAYLAND_DISPLAY");
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
