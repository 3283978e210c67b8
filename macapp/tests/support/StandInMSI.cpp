/*
 * Turns a package description into arguments for the build script, runs it under bash and reports
 * the outcome as a gtest assertion.
 */
#include "support/StandInMSI.h"

#include "support/FixtureScript.h"

#include <QProcess>

namespace testsupport {

::testing::AssertionResult buildStandInMSI(const QString &output, const StandInMSI &package)
{
    QStringList arguments{sourcePath(QStringLiteral("macapp/tests/support/make-standin-msi.sh")),
                          output,
                          package.payload,
                          QStringLiteral("--product"),
                          package.product,
                          QStringLiteral("--upgrade-code"),
                          package.upgradeCode,
                          QStringLiteral("--version"),
                          package.version,
                          QStringLiteral("--manufacturer"),
                          package.manufacturer,
                          QStringLiteral("--component-guid"),
                          package.componentGuid};
    // One --folder pair per level, in list order, so the nesting follows the order of
    // package.folders.
    for (const QString &folder : package.folders)
        arguments << QStringLiteral("--folder") << folder;
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"), arguments);
    // Waits at most 60 seconds; a bash that cannot start also fails here. The exit status is
    // tested before the exit code, which means nothing after a crash.
    if (!script.waitForFinished(60000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0)
        return ::testing::AssertionFailure() << "building " << output.toStdString()
                                             << " failed: " << script.readAll().toStdString();
    return ::testing::AssertionSuccess();
}

} // namespace testsupport
