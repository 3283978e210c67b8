/*
 * Runs a program in the given environment and blocks until it ends or the time-out passes. Output
 * gathered so far is returned either way, while the exit code is set only after a normal end.
 */
#include "support/RunProgram.h"

#include <QProcess>

namespace testsupport {

ProgramRun runProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                      int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Reaps the killed process and picks up its last output.
        process.waitForFinished(5000);
        run.output = QString::fromLocal8Bit(process.readAll()) + QStringLiteral("\n(timed out)");
        return run;
    }
    run.output = QString::fromLocal8Bit(process.readAll());
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace testsupport
