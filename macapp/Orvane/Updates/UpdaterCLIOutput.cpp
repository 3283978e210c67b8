#include "Updates/UpdaterCLIOutput.h"

#include "Foundation/ChildProcess.h"

UpdaterCLIOutput::UpdaterCLIOutput(std::shared_ptr<ChildPipe> stdoutPipe, std::shared_ptr<ChildPipe> stderrPipe,
                                   LinesHandler onLines, TextHandler onErrorText,
                                   LineAccumulator::OverlongLineHandler onOverlongLine, QObject *parent)
    : QObject(parent), m_stdoutPipe(std::move(stdoutPipe)), m_stderrPipe(std::move(stderrPipe)),
      m_lines(std::move(onOverlongLine))
{
    // Both pipes are read under one gate, which the exit step closes.
    const auto gate = std::make_shared<PipeReadGate>();
    m_stderrPipe->startReading([onErrorText](QByteArrayView chunk) { onErrorText(QString::fromUtf8(chunk)); },
                               gate);
    m_stdoutPipe->startReading(
        [this, onLines](QByteArrayView chunk) {
            const QStringList lines = m_lines.append(chunk.toByteArray(), false);
            if (!lines.isEmpty())
                onLines(lines);
        },
        gate);
}

UpdaterCLIOutput::~UpdaterCLIOutput()
{
    stopReading();
}

void UpdaterCLIOutput::stopReading()
{
    m_stdoutPipe->stopReading();
    m_stderrPipe->stopReading();
}

QStringList UpdaterCLIOutput::finishAtExit()
{
    // Standard output's drain closes the shared gate, so standard error is
    // not read past it either.
    const QByteArray rest = m_stdoutPipe->finishReading(kFinalDrainMaxBytes);
    m_stderrPipe->finishReading(0);
    return m_lines.append(rest, true);
}
