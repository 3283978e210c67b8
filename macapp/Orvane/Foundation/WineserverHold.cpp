#include "Foundation/WineserverHold.h"

#include "Foundation/LogStore.h"
#include "Foundation/WineChildProcess.h"

#include <QObject>
#include <QTimer>

WineserverHold::WineserverHold(WineChildProcess *process, std::shared_ptr<ChildPipe> input,
                               std::shared_ptr<LogStore> logStore, QString logFile)
    : m_process(process), m_input(std::move(input)), m_logStore(std::move(logStore)), m_logFile(std::move(logFile)),
      m_pid(process->pid())
{
    // The process object outlives the hold until its program has ended, so
    // the program is reaped whenever that is.
    QObject::connect(process, &WineChildProcess::exited, process, &QObject::deleteLater);
}

WineserverHold::~WineserverHold()
{
    release();
}

void WineserverHold::release()
{
    if (m_released)
        return;
    m_released = true;
    m_input.reset();
    if (m_logStore)
        m_logStore->log(QStringLiteral("Released the wineserver hold (cvn-keepalive.exe pid=") + QString::number(m_pid)
                            + QStringLiteral(")"),
                        m_logFile);
    WineChildProcess *process = m_process.data();
    if (!process || !process->isRunning())
        return;
    QTimer::singleShot(kReleaseGraceMs, process, [process] {
        if (process->isRunning())
            process->terminateThenKill(kTerminateGraceMs);
    });
}
