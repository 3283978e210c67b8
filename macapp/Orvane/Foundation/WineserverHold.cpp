/*
 * Holds the keep-alive program's input open and gives it up once, on request or in the destructor.
 * Release drops the pipe first, then leaves a timer that ends the program if it lingers; the timer
 * does not refer to the hold, which may be gone by then.
 */
#include "Foundation/WineserverHold.h"

#include "Foundation/ChildProcess.h"
#include "Foundation/LogStore.h"

#include <QTimer>

#include <chrono>

// `process` must not be null: its pid is read here and kept, so the release can still be logged
// after the process object is gone.
WineserverHold::WineserverHold(const std::shared_ptr<ChildProcess> &process, std::shared_ptr<ChildPipe> input,
                               std::shared_ptr<LogStore> logStore, QString logFile)
    : m_process(process), m_input(std::move(input)), m_logStore(std::move(logStore)), m_logFile(std::move(logFile)),
      m_pid(process->pid())
{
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
    const std::shared_ptr<ChildProcess> process = m_process.lock();
    if (!process || !process->isRunning())
        return;
    // The process object outlives the hold until its program has ended, so
    // the program is reaped whenever that is; the timer only looks at it.
    QTimer::singleShot(kReleaseGraceMs, [weakProcess = m_process] {
        // Locked again because the process may have ended and been freed during the grace period.
        const std::shared_ptr<ChildProcess> lingering = weakProcess.lock();
        if (lingering && lingering->isRunning())
            lingering->terminateThenKill(Clock::system(), std::chrono::milliseconds(kTerminateGraceMs));
    });
}
