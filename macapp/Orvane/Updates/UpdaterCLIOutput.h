#pragma once
// The reading side of one updater-tool run: standard output and standard
// error read under one gate, standard output split into lines (none longer
// than 1 MiB is held or handed on), standard error handed on as text. At the
// tool's exit the gate closes and what standard output still holds is drained
// without blocking, at most 512 KiB, into the last lines; output beyond that
// is not read.

#include "Updates/LineAccumulator.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class ChildPipe;

class UpdaterCLIOutput : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kFinalDrainMaxBytes = 524'288;

    using LinesHandler = std::function<void(const QStringList &lines)>;
    using TextHandler = std::function<void(const QString &text)>;

    // Starts reading the read ends of both pipes; going away stops it. A
    // standard-output line longer than LineAccumulator::kMaxLineBytes never
    // reaches `onLines`; `onOverlongLine` hears of it once instead.
    UpdaterCLIOutput(std::shared_ptr<ChildPipe> stdoutPipe, std::shared_ptr<ChildPipe> stderrPipe,
                     LinesHandler onLines, TextHandler onErrorText,
                     LineAccumulator::OverlongLineHandler onOverlongLine = {}, QObject *parent = nullptr);
    ~UpdaterCLIOutput() override;

    // Stops both readers (the tool never started).
    void stopReading();
    // The exit step: under the gate, closes it, stops both readers, drains
    // standard output and closes both read ends; returns the last lines,
    // the unterminated rest included.
    QStringList finishAtExit();

Q_SIGNALS:
    // Emitted by the run once its last lines have been handled.
    void finished(int status);

private:
    std::shared_ptr<ChildPipe> m_stdoutPipe;
    std::shared_ptr<ChildPipe> m_stderrPipe;
    LineAccumulator m_lines;
};
