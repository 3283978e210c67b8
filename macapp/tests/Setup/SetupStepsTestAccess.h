/*
 * Starts single step bodies of a const SetupEngine directly, so a test can drive one step without
 * the whole setup run. Each wrapper passes CancellationToken::none() and hands back the step's own
 * task, which the test then runs to get the bool. The stepstest helpers supply the rest: engineFor
 * builds the engine, an observer from RecordedUpdates goes in as onUpdate, and logText reads a log
 * afterwards. The engine is taken by reference, so keep it alive until the task has finished.
 */
#pragma once
// The step tests' way into the bodies of step 2 and steps 6 to 9, and a
// little shared help: an engine over a configuration, the text of a log file,
// and a step observer that keeps what it was told.

#include "Foundation/LogStore.h"
#include "Setup/SetupEngine.h"

#include <QDateTime>
#include <QFile>
#include <QList>
#include <QString>

#include <memory>
#include <utility>

struct SetupEngineStepsTestAccess {
    static QCoro::Task<bool> downloadAndExtract(const SetupEngine &engine, QDateTime startedAt,
                                                SetupEngine::StepUpdate onUpdate)
    {
        // The step gets a new, empty slot for its packages. No handle to the slot is returned, so
        // a test judges this step by its result, its updates and what it leaves on disk.
        auto packages = std::make_shared<std::optional<ExtractedMSIs>>();
        return engine.runDownloadAndExtract(std::move(startedAt), std::move(onUpdate), std::move(packages),
                                            CancellationToken::none());
    }
    static QCoro::Task<bool> enableLocalSignIn(const SetupEngine &engine, QDateTime startedAt,
                                               SetupEngine::StepUpdate onUpdate)
    {
        return engine.runEnableLocalSignIn(std::move(startedAt), std::move(onUpdate), CancellationToken::none());
    }
    static QCoro::Task<bool> installDLV(const SetupEngine &engine, QDateTime startedAt,
                                        SetupEngine::StepUpdate onUpdate, ExtractedMSIs packages)
    {
        return engine.runInstallDLV(std::move(startedAt), std::move(onUpdate), std::move(packages),
                                    CancellationToken::none());
    }
    static QCoro::Task<bool> installUSBShim(const SetupEngine &engine, QDateTime startedAt,
                                            SetupEngine::StepUpdate onUpdate)
    {
        return engine.runInstallUSBShim(std::move(startedAt), std::move(onUpdate), CancellationToken::none());
    }
    static QCoro::Task<bool> configureFontsAndDisplay(const SetupEngine &engine, QDateTime startedAt,
                                                      SetupEngine::StepUpdate onUpdate)
    {
        return engine.runConfigureFontsAndDisplay(std::move(startedAt), std::move(onUpdate),
                                                  CancellationToken::none());
    }
};

namespace stepstest {

inline SetupEngine engineFor(const EngineConfig &config, const std::shared_ptr<LogStore> &logStore)
{
    return SetupEngine(config, logStore, WineRunner(config, logStore));
}

inline QString logText(const EngineConfig &config, const QString &file)
{
    // A file that cannot be opened yields an empty string, so a missing log and an empty one look
    // alike to the caller.
    QFile log(config.logsDirectory() + QLatin1Char('/') + file);
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// Every update a step body sent, in order.
struct RecordedUpdates {
    // Held by shared_ptr so that observers and copies of this struct all append to and read one
    // list.
    std::shared_ptr<QList<std::pair<SetupStepID, SetupStepStatus>>> updates =
        std::make_shared<QList<std::pair<SetupStepID, SetupStepStatus>>>();

    SetupEngine::StepUpdate observer() const
    {
        // Captures the list's pointer instead of this, so the callback stays valid after the
        // RecordedUpdates object is gone.
        auto list = updates;
        return [list](SetupStepID id, SetupStepStatus status) { list->append({id, std::move(status)}); };
    }
    // The detail texts of the running updates, in order.
    QStringList details() const
    {
        QStringList texts;
        for (const auto &[id, status] : *updates) {
            if (const auto *running = std::get_if<SetupStepStatus::Running>(&status.value))
                texts.append(running->detail);
        }
        return texts;
    }
};

} // namespace stepstest
