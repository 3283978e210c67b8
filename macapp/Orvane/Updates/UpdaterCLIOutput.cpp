#include "Updates/UpdaterCLIOutput.h"

#include "Foundation/WineChildProcess.h"

UpdaterCLIOutput::UpdaterCLIOutput(std::shared_ptr<ChildPipe> stdoutPipe, std::shared_ptr<ChildPipe> stderrPipe,
                                   LinesHandler onLines, TextHandler onErrorText,
                                   LineAccumulator::OverlongLineHandler onOverlongLine, QObject *parent)
    : QObject(parent), m_stdoutPipe(std::move(stdoutPipe)), m_stderrPipe(std::move(stderrPipe)),
      m_lines(std::move(onOverlongLine))
{
    m_stderrReader = new PipeReader(
        m_stderrPipe->readFd(), m_gate,
        [onErrorText](const QByteArray &chunk) { onErrorText(QString::fromUtf8(chunk)); }, this);
    m_stdoutReader = new PipeReader(
        m_stdoutPipe->readFd(), m_gate,
        [this, onLines](const QByteArray &chunk) {
            const QStringList lines = m_lines.append(chunk, false);
            if (!lines.isEmpty())
                onLines(lines);
        },
        this);
}

UpdaterCLIOutput::~UpdaterCLIOutput() = default;

void UpdaterCLIOutput::stopReading()
{
    m_stdoutReader->remove();
    m_stderrReader->remove();
}

QStringList UpdaterCLIOutput::finishAtExit()
{
    QByteArray rest;
    {
        const std::lock_guard guard(m_gate->lock);
        m_gate->closed = true;
        stopReading();
        rest = ProcessRunner::drainAvailableNonBlocking(m_stdoutPipe->readFd(), kFinalDrainMaxBytes);
        m_stdoutPipe->closeRead();
        m_stderrPipe->closeRead();
    }
    return m_lines.append(rest, true);
}
