/*
 * Adapts the controller to QML: the getters take a new snapshot with state(), pass it to
 * SetupRules or SetupProgressEstimator and return plain values, caching nothing. The base model's
 * changed signal also drives progressChanged and stepTimesChanged, so the time-dependent
 * properties refresh both on state changes and on the redraw ticks. Presses run the other way:
 * startSetup and cancelSetup check a new snapshot before they write to or call the controller by
 * name.
 */
#include "Views/Setup/SetupScreenModel.h"

#include "Views/Setup/ScreenSupport.h"

namespace {

// QML receives these strings as a row's indicator, so a name changed here has to change there too.
QString indicatorName(SetupIndicator indicator)
{
    switch (indicator) {
    case SetupIndicator::failed:
        return QStringLiteral("failed");
    case SetupIndicator::completed:
        return QStringLiteral("completed");
    case SetupIndicator::running:
        return QStringLiteral("running");
    case SetupIndicator::pending:
        break;
    }
    return QStringLiteral("pending");
}

} // namespace

SetupScreenModel::SetupScreenModel(QObject *parent)
    : ScreenModel(parent)
{
    // The time-dependent properties notify through their own signals, so a tick re-reads them
    // without rebuilding the rows. Without these two connections they would miss changes of the
    // controller's state.
    connect(this, &ScreenModel::changed, this, &SetupScreenModel::progressChanged);
    connect(this, &ScreenModel::changed, this, &SetupScreenModel::stepTimesChanged);
}

QDateTime SetupScreenModel::now() const
{
    return ScreenSupport::clock()->wallNow();
}

SetupScreenState SetupScreenModel::state() const
{
    using namespace ScreenSupport;
    // With no controller each read gives an invalid variant: flags become false, lists empty and
    // optionals absent. engineReady is then false as well, so the primary button stays disabled.
    const QObject *c = controller();
    SetupScreenState s;
    s.isSettingUp = read(c, "isSettingUp").toBool();
    s.isCancellingSetup = read(c, "isCancellingSetup").toBool();
    // typed() wants exactly this list type and converts nothing; any other type reads as no steps.
    s.steps = typed<QList<SetupStepProgress>>(read(c, "setupSteps")).value_or(QList<SetupStepProgress>());
    s.setupErrorInfo = optional<AppErrorInfo>(read(c, "setupErrorInfo"));
    // Accepts a std::optional<qint64> or a plain qint64; a property holding an int would count as
    // absent.
    s.savedPartialDownloadBytes = optional<qint64>(read(c, "savedPartialDownloadBytes"));
    s.hasCachedInstaller = read(c, "hasCachedInstaller").toBool();
    s.engineReady = read(c, "engineReady").toBool();
    s.missingEngineComponents = read(c, "missingEngineComponents").toStringList();
    return s;
}

QString SetupScreenModel::subtitle() const
{
    return SetupRules::headerSubtitle(state().isSettingUp);
}

QVariant SetupScreenModel::missingFilesError() const
{
    return errorOrNull(SetupRules::missingFilesError(state().missingEngineComponents));
}

bool SetupScreenModel::showIntro() const
{
    return SetupRules::isFresh(state());
}

bool SetupScreenModel::showProgress() const
{
    return SetupRules::isProgressShown(state());
}

QString SetupScreenModel::progressTitle() const
{
    return SetupRules::progressTitle(state().isSettingUp);
}

QString SetupScreenModel::progressTrailingText() const
{
    // One snapshot supplies both the flag and the steps, so the text cannot mix two states of the
    // controller.
    const SetupScreenState s = state();
    return SetupRules::progressTrailingText(s.isSettingUp, SetupProgressEstimator::overallProgress(s.steps, now()));
}

double SetupScreenModel::progressFraction() const
{
    return SetupProgressEstimator::overallProgress(state().steps, now()).fraction;
}

QVariantList SetupScreenModel::phases() const
{
    QVariantList list;
    for (const SetupPhaseProgress &phase : SetupProgressEstimator::phaseProgress(state().steps)) {
        const QString title = SetupRules::phaseTitle(phase.id);
        // An absent detail keeps its key with an invalid variant, so QML finds the same keys in
        // every row.
        list.append(QVariantMap{
            {QStringLiteral("title"), title},
            {QStringLiteral("indicator"), indicatorName(SetupRules::phaseIndicator(phase.status))},
            {QStringLiteral("titleColor"), SetupRules::phaseTitleColor(phase.status, increasedContrast())},
            {QStringLiteral("detail"), ScreenSupport::orNull(SetupRules::phaseDetail(phase.status))},
            {QStringLiteral("accessibleName"),
             SetupRules::accessibleLabel(title, SetupRules::phaseAccessibleStatus(phase.status))},
        });
    }
    return list;
}

QVariantList SetupScreenModel::steps() const
{
    QVariantList list;
    // Binding to a member of the temporary keeps the whole snapshot alive for the loop. Steps
    // reached through a function returning a reference would not have that protection before
    // C++23.
    for (const SetupStepProgress &step : state().steps) {
        const QString title = SetupStepIDs::title(step.id);
        const std::optional<double> progress = SetupRules::stepProgress(step.status);
        list.append(QVariantMap{
            {QStringLiteral("id"), SetupStepIDs::rawValue(step.id)},
            {QStringLiteral("title"), title},
            {QStringLiteral("indicator"), indicatorName(SetupRules::stepIndicator(step.status))},
            {QStringLiteral("titleColor"), SetupRules::stepTitleColor(step.status, increasedContrast())},
            {QStringLiteral("detail"), ScreenSupport::orNull(SetupRules::stepDetail(step.status))},
            {QStringLiteral("detailColor"), SetupRules::stepDetailColor(step.status, increasedContrast())},
            {QStringLiteral("progress"), ScreenSupport::orNull(progress)},
            {QStringLiteral("accessibleName"),
             SetupRules::accessibleLabel(title, SetupRules::stepAccessibleStatus(step.status))},
            {QStringLiteral("accessibleValue"), SetupRules::stepAccessibleProgressValue(step.status)},
        });
    }
    return list;
}

QVariantList SetupScreenModel::stepTimes() const
{
    // Read once before the loop, so all running steps are measured against the same instant.
    const QDateTime at = now();
    QVariantList list;
    // A step without a time still adds an empty string; leaving it out would shift later times
    // onto the wrong rows of steps().
    for (const SetupStepProgress &step : state().steps)
        list.append(SetupRules::stepTimeText(step.status, at).value_or(QString()));
    return list;
}

bool SetupScreenModel::hasRunningStep() const
{
    const SetupScreenState s = state();
    return std::any_of(s.steps.begin(), s.steps.end(),
                       [](const SetupStepProgress &step) { return step.status.isRunning(); });
}

QVariant SetupScreenModel::setupError() const
{
    return errorOrNull(state().setupErrorInfo);
}

bool SetupScreenModel::isSettingUp() const
{
    return state().isSettingUp;
}

QString SetupScreenModel::cancelTitle() const
{
    return SetupRules::cancelButtonTitle(state().isCancellingSetup);
}

bool SetupScreenModel::cancelEnabled() const
{
    // Looks only at a cancellation under way; whether setup is running at all is checked in
    // cancelSetup.
    return !state().isCancellingSetup;
}

QString SetupScreenModel::primaryTitle() const
{
    return SetupRules::primaryButtonTitle(state());
}

bool SetupScreenModel::primaryEnabled() const
{
    return SetupRules::primaryButtonEnabled(state());
}

void SetupScreenModel::startSetup()
{
    const SetupScreenState s = state();
    // The button on screen may lag behind the controller, so both rules are tested again at the
    // press: the engine is ready, and setup is neither running nor being cancelled.
    if (!SetupRules::primaryButtonEnabled(s) || !SetupRules::primaryActionAllowed(s.isSettingUp, s.isCancellingSetup))
        return;
    QObject *c = controller();
    // The old errors are cleared before the call, because clearing afterwards could wipe an error
    // reported by startSetupNow itself. An empty std::optional<AppErrorInfo> is a form that
    // state() reads back as no error.
    ScreenSupport::write(c, "setupError", QVariant::fromValue(std::optional<QString>()));
    ScreenSupport::write(c, "setupErrorInfo", QVariant::fromValue(std::optional<AppErrorInfo>()));
    ScreenSupport::call(c, "startSetupNow");
}

void SetupScreenModel::cancelSetup()
{
    const SetupScreenState s = state();
    // A press does nothing when no setup runs or a cancellation is already under way.
    if (!s.isSettingUp || s.isCancellingSetup)
        return;
    ScreenSupport::call(controller(), "requestCancelSetup");
}

void SetupScreenModel::showLogs()
{
    ScreenSupport::call(controller(), "showLogsInFinder");
}

void SetupScreenModel::createSupportFile()
{
    ScreenSupport::call(controller(), "createSupportFile");
}

void SetupScreenModel::redrawProgress()
{
    // The controller need not have changed: the signal makes QML read the properties again, and
    // their getters then use a later now().
    Q_EMIT progressChanged();
}

void SetupScreenModel::redrawStepTimes()
{
    Q_EMIT stepTimesChanged();
}

QVariantMap SetupScreenModel::errorMap(const AppErrorInfo &error)
{
    QVariantMap map{{QStringLiteral("title"), error.title}, {QStringLiteral("message"), error.message}};
    // Absent optional fields are left out of the map, so QML reads them as undefined, unlike the
    // row maps, which keep their keys.
    if (error.details)
        map.insert(QStringLiteral("details"), *error.details);
    if (error.primaryActionTitle)
        map.insert(QStringLiteral("primaryActionTitle"), *error.primaryActionTitle);
    return map;
}

QVariant SetupScreenModel::errorOrNull(const std::optional<AppErrorInfo> &error)
{
    return error ? QVariant(errorMap(*error)) : QVariant();
}
