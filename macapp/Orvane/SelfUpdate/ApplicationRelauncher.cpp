/*
 * Starts a program detached and quits this one only if that start succeeded.
 */
#include "SelfUpdate/ApplicationRelauncher.h"

#include <QCoreApplication>
#include <QProcess>

void DetachedProcessRelauncher::relaunch(const QString &program, const QStringList &arguments)
{
    if (QProcess::startDetached(program, arguments))
        QCoreApplication::quit();
}
