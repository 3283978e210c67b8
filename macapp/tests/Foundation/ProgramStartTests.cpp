// The program's first start, run as the user would run it, in a home of its own.
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

// The program then stays open with its main window (here on Qt's offscreen
// platform) until it is stopped.
TEST(ProgramStartTest, ResolvesItsFoldersLogsItsStartAndReportsTheEngine)
{
    const QString program = qEnvironmentVariable("ORVANE_PROGRAM");
    ASSERT_FALSE(program.isEmpty()) << "ORVANE_PROGRAM names the built program";
    TempDir home;

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(5000));
    QString out;
    const bool reported = testsupport::waitUntil(
        [&] {
            process.waitForReadyRead(50);
            out += QString::fromLocal8Bit(process.readAllStandardOutput());
            return out.contains(QLatin1String("Logs: "));
        },
        20000);
    // The controller's start-up, which runs once the main window shows,
    // says that this build has no updater tool.
    const QString logPath = home.filePath(QStringLiteral(".local/state/Orvane/logs/app.log"));
    const bool startedUp = testsupport::waitUntil(
        [&] {
            process.waitForReadyRead(50);
            return TempDir::readFile(logPath).contains("Haltech data updates are not available");
        },
        20000);
    const bool stillRunning = process.state() == QProcess::Running;
    process.terminate();
    process.waitForFinished(5000);
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    ASSERT_TRUE(reported) << out.toStdString() << err.toStdString();
    EXPECT_TRUE(stillRunning) << err.toStdString();

    EXPECT_TRUE(QFileInfo(home.filePath(QStringLiteral(".local/share/Orvane/downloads/extracted"))).isDir());
    const QByteArray log = TempDir::readFile(logPath);
    ASSERT_TRUE(startedUp) << log.toStdString();
    // One start, one line, with the type this build was made as.
    EXPECT_EQ(log.count("] Orvane started ("), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("] Orvane started (mode=" ORVANE_BUILD_MODE ", engine=bundled, wineRoot=/usr, linkwell="))
        << log.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("Missing engine components:"))
                || out.contains(QLatin1String("The engine is complete.")))
        << out.toStdString();
}
