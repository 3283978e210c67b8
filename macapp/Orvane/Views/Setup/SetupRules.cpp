/*
 * Turns setup state into the texts, colours and yes/no answers that the setup screen shows,
 * keeping no state of its own. Two small tests, completed steps and a positive partial download,
 * stand for earlier progress and are shared by the card rules and the primary button's title. Each
 * row's status is reduced to a SetupIndicator, from which its title colour follows, while the
 * detail, time and spoken texts read the status variant directly. The current time is passed in,
 * so the same arguments give the same answer.
 */
#include "Views/Setup/SetupRules.h"

#include "Foundation/DesktopTexts.h"
#include "Views/BrandTheme.h"
#include "Views/KitRules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace SetupRules {

int completedCount(const QList<SetupStepProgress> &steps)
{
    return int(std::count_if(steps.begin(), steps.end(),
                             [](const SetupStepProgress &step) { return step.status.isCompleted(); }));
}

bool hasSavedPartialDownload(const std::optional<qint64> &bytes)
{
    // Zero saved bytes count the same as no value, so an empty partial download neither shows the
    // progress card nor turns the button to "Resume Setup".
    return bytes.has_value() && *bytes > 0;
}

bool isFresh(const SetupScreenState &state)
{
    // Stricter than the opposite of isProgressShown: with an error but no completed step and no
    // saved bytes, both rules are false and neither the intro nor the progress card shows.
    return !state.isSettingUp && completedCount(state.steps) == 0
           && !hasSavedPartialDownload(state.savedPartialDownloadBytes) && !state.setupErrorInfo.has_value();
}

bool isProgressShown(const SetupScreenState &state)
{
    return state.isSettingUp || completedCount(state.steps) > 0
           || hasSavedPartialDownload(state.savedPartialDownloadBytes);
}

QString headerSubtitle(bool isSettingUp)
{
    return isSettingUp ? kRunningSubtitle : kIdleSubtitle;
}

QString primaryButtonTitle(const SetupScreenState &state)
{
    // The order sets the precedence: an error, a completed step or saved bytes wins over a cached
    // installer. With one step completed and the installer cached, the title is therefore "Resume
    // Setup", not "Start Setup".
    if (state.setupErrorInfo.has_value())
        return QStringLiteral("Resume Setup");
    if (completedCount(state.steps) > 0 || hasSavedPartialDownload(state.savedPartialDownloadBytes))
        return QStringLiteral("Resume Setup");
    if (state.hasCachedInstaller)
        return QStringLiteral("Start Setup");
    return QStringLiteral("Download and Set Up");
}

bool primaryButtonEnabled(const SetupScreenState &state)
{
    // A running setup does not disable the button by this rule; SetupScreenModel::startSetup adds
    // primaryActionAllowed to cover that case.
    return state.engineReady && !state.isCancellingSetup;
}

bool primaryActionAllowed(bool isSettingUp, bool isCancellingSetup)
{
    return !isSettingUp && !isCancellingSetup;
}

QString cancelButtonTitle(bool isCancellingSetup)
{
    return isCancellingSetup ? QStringLiteral("Stopping Setup…") : QStringLiteral("Cancel Setup");
}

std::optional<AppErrorInfo> missingFilesError(const QStringList &missingEngineComponents)
{
    if (missingEngineComponents.isEmpty())
        return std::nullopt;
    AppErrorInfo info;
    info.title = QStringLiteral("Missing application files");
    info.message = QStringLiteral("Some required app files are missing. Reinstall Orvane from its maker's web site "
                                  "to put them back.");
    // A list of blank names trims to nothing, which leaves details unset, yet the card still
    // appears because the list itself is not empty.
    const QString details = missingEngineComponents.join(QLatin1Char('\n')).trimmed();
    if (!details.isEmpty())
        info.details = details;
    return info;
}

QString progressTitle(bool isSettingUp)
{
    return isSettingUp ? QStringLiteral("Setting up Haltech NSP") : QStringLiteral("Setup progress");
}

QString progressTrailingText(bool isSettingUp, const SetupProgressEstimator::OverallProgress &progress)
{
    return isSettingUp ? SetupProgressEstimator::formattedRemainingTime(progress.remainingSeconds)
                       : percentText(progress.fraction);
}

QString percentText(double fraction)
{
    return QString::number(KitRule::progressPercent(fraction)) + QLatin1Char('%');
}

QString phaseTitle(SetupPhaseID id)
{
    // Without a default label the compiler can warn when a new phase has no title; the return
    // after the switch only serves values outside the enumerators.
    switch (id) {
    case SetupPhaseID::download:
        return QStringLiteral("Download Haltech software (630 MB)");
    case SetupPhaseID::install:
        return QStringLiteral("Install Haltech NSP and Datalog Viewer");
    case SetupPhaseID::prepareMac:
        return DesktopTexts::kPrepareComputerPhaseTitle;
    }
    return {};
}

SetupIndicator phaseIndicator(const SetupPhaseStatus &status)
{
    if (std::holds_alternative<SetupPhaseStatus::Failed>(status.value))
        return SetupIndicator::failed;
    if (std::holds_alternative<SetupPhaseStatus::Completed>(status.value))
        return SetupIndicator::completed;
    if (std::holds_alternative<SetupPhaseStatus::Running>(status.value))
        return SetupIndicator::running;
    // Reached by elimination, so any alternative not tested above is drawn as pending.
    return SetupIndicator::pending;
}

QColor phaseTitleColor(const SetupPhaseStatus &status, bool increasedContrast)
{
    switch (phaseIndicator(status)) {
    case SetupIndicator::running:
        return BrandColor::textPrimary();
    case SetupIndicator::completed:
        return BrandColor::whiteLevel(0.88);
    case SetupIndicator::failed:
        return BrandColor::error();
    // Pending leaves the switch to share the muted colour below, which is also what a value
    // outside the enumerators gets.
    case SetupIndicator::pending:
        break;
    }
    return BrandColor::mutedText(increasedContrast);
}

std::optional<QString> phaseDetail(const SetupPhaseStatus &status)
{
    if (const auto *failed = std::get_if<SetupPhaseStatus::Failed>(&status.value))
        return failed->message;
    // The detail can be absent or present but empty; both count as none, so the row gets no blank
    // detail line.
    if (const auto *running = std::get_if<SetupPhaseStatus::Running>(&status.value))
        if (running->detail && !running->detail->isEmpty())
            return running->detail;
    return std::nullopt;
}

QString phaseAccessibleStatus(const SetupPhaseStatus &status)
{
    if (const auto *failed = std::get_if<SetupPhaseStatus::Failed>(&status.value))
        return QStringLiteral("failed: ") + failed->message;
    // Absent and empty details are spoken alike, so a screen reader is not given "in progress: "
    // with nothing after the colon.
    if (const auto *running = std::get_if<SetupPhaseStatus::Running>(&status.value))
        return running->detail && !running->detail->isEmpty() ? QStringLiteral("in progress: ") + *running->detail
                                                              : QStringLiteral("in progress");
    if (std::holds_alternative<SetupPhaseStatus::Completed>(status.value))
        return QStringLiteral("done");
    return QStringLiteral("waiting");
}

SetupIndicator stepIndicator(const SetupStepStatus &status)
{
    // These tests exclude each other as long as a status holds one alternative, and what remains
    // is pending.
    if (status.isFailed())
        return SetupIndicator::failed;
    if (status.isCompleted())
        return SetupIndicator::completed;
    if (status.isRunning())
        return SetupIndicator::running;
    return SetupIndicator::pending;
}

QColor stepTitleColor(const SetupStepStatus &status, bool increasedContrast)
{
    switch (stepIndicator(status)) {
    case SetupIndicator::running:
        return BrandColor::textPrimary();
    case SetupIndicator::completed:
        return BrandColor::whiteLevel(0.86);
    case SetupIndicator::failed:
        return BrandColor::error();
    case SetupIndicator::pending:
        break;
    }
    return BrandColor::mutedText(increasedContrast);
}

QColor stepDetailColor(const SetupStepStatus &status, bool increasedContrast)
{
    if (status.isFailed())
        return QColor::fromRgbF(1.0f, 0.65f, 0.62f);
    return BrandColor::secondaryText(increasedContrast);
}

std::optional<QString> stepDetail(const SetupStepStatus &status)
{
    // Unlike phaseDetail, this passes an empty running detail on as a present, empty string; none
    // is returned only when the step is neither running nor failed.
    if (const auto *running = std::get_if<SetupStepStatus::Running>(&status.value))
        return running->detail;
    if (const auto *failed = std::get_if<SetupStepStatus::Failed>(&status.value))
        return failed->message;
    return std::nullopt;
}

QString formatElapsed(double seconds)
{
    if (seconds < 60) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0fs", seconds);
        return QString::fromLatin1(text);
    }
    // The cast drops the fraction, where the branch above rounds: 125.9 becomes 125 and reads "2m
    // 5s". Minutes do not roll over into hours, so 3725 reads "62m 5s".
    const auto whole = static_cast<qint64>(seconds);
    return QStringLiteral("%1m %2s").arg(whole / 60).arg(whole % 60);
}

std::optional<QString> stepTimeText(const SetupStepStatus &status, const QDateTime &now)
{
    if (const auto *completed = std::get_if<SetupStepStatus::Completed>(&status.value)) {
        // A skipped step reads "Done" even when it carries an elapsed time, and so does a
        // completed step whose time was not recorded.
        if (completed->skipped || !completed->elapsedSeconds)
            return QStringLiteral("Done");
        return formatElapsed(*completed->elapsedSeconds);
    }
    if (const auto *running = std::get_if<SetupStepStatus::Running>(&status.value)) {
        // From the step's own start, so the count is right however late the row appeared.
        const double elapsed = double(running->startedAt.msecsTo(now)) / 1000.0;
        // msecsTo turns negative when the wall clock is set back during a step; the clamp then
        // holds the row at "0s". Otherwise a start 95400 ms ago gives 95.4 and reads "1m 35s".
        return formatElapsed(std::max(elapsed, 0.0));
    }
    return std::nullopt;
}

std::optional<double> stepProgress(const SetupStepStatus &status)
{
    if (const auto *running = std::get_if<SetupStepStatus::Running>(&status.value))
        return running->progress;
    return std::nullopt;
}

QString stepAccessibleStatus(const SetupStepStatus &status)
{
    // The running detail is tested first for emptiness, for the same reason as in the phase rows:
    // the colon is added only when text follows it.
    if (const auto *running = std::get_if<SetupStepStatus::Running>(&status.value))
        return running->detail.isEmpty() ? QStringLiteral("in progress")
                                         : QStringLiteral("in progress: ") + running->detail;
    if (const auto *failed = std::get_if<SetupStepStatus::Failed>(&status.value))
        return QStringLiteral("failed: ") + failed->message;
    if (status.isCompleted())
        return QStringLiteral("done");
    return QStringLiteral("waiting");
}

QString stepAccessibleProgressValue(const SetupStepStatus &status)
{
    const std::optional<double> progress = stepProgress(status);
    // A step that reports no progress gets an empty value, so it is not announced as standing at
    // zero.
    return progress ? KitRule::progressAccessibleValue(*progress) : QString();
}

QString accessibleLabel(const QString &title, const QString &status)
{
    return title + QStringLiteral(", ") + status;
}

} // namespace SetupRules
