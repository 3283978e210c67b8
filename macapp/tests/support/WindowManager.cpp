/*
 * Runs openbox as a child process and calls it ready only when a probe window has entered its
 * client list and left it again.
 */
#include "support/WindowManager.h"

#include "support/WaitUntil.h"
#include "support/X11Probe.h"

#include <QProcessEnvironment>

WindowManager::~WindowManager()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // A process that ignores terminate for 5 s is killed; the second wait collects it.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool WindowManager::start(const QString &display, const QStringList &withoutVariables)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : withoutVariables)
        environment.remove(name);
    environment.insert(QStringLiteral("DISPLAY"), display);
    m_process.setProcessEnvironment(environment);
    m_process.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!m_process.waitForStarted(10000))
        return false;
    X11Probe x(display);
    return x.usable() && testsupport::waitUntil([&] {
        // Checked before each probe, so an openbox that has exited is not taken as ready. One
        // probe may itself block for seconds.
        return m_process.state() == QProcess::Running && x.windowManagerManagesWindows();
    }, 15000);
}
