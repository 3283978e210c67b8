// The program's first start, run as the user would run it, in a home of its own.
#include "support/TempDir.h"

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

TEST(ProgramStartTest, ResolvesItsFoldersLogsItsStartAndSaysTheInterfaceIsNotBuilt)
{
    const QString program = qEnvironmentVariable("ORVANE_PROGRAM");
    ASSERT_FALSE(program.isEmpty()) << "ORVANE_PROGRAM names the built program";
    TempDir home;

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, {});
    ASSERT_TRUE(process.waitForFinished(20000));
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << err.toStdString();

    EXPECT_TRUE(QFileInfo(home.filePath(QStringLiteral(".local/share/Orvane/downloads/extracted"))).isDir());
    const QByteArray log = TempDir::readFile(home.filePath(QStringLiteral(".local/state/Orvane/logs/app.log")));
    EXPECT_TRUE(log.contains("] Orvane started (mode=" ORVANE_BUILD_MODE ", engine=bundled, wineRoot=/usr, linkwell="))
        << log.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("Missing engine components:"))
                || out.contains(QLatin1String("The engine is complete.")))
        << out.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("not built yet"))) << err.toStdString();
}
