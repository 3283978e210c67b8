#pragma once
// Runs a program to its end with its standard output and error merged, for
// tests that run helpers or themselves again in another setting.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace testsupport {

struct ProgramRun {
    // -1 when the program crashed or ran past the time-out (and was killed).
    int exitCode = -1;
    QString output;
};

ProgramRun runProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment,
                      int timeoutMs);

} // namespace testsupport
