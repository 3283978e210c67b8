#pragma once
// The rules behind the setup screen and its phase and step rows: which cards
// show, the titles of the buttons and of the progress card, and how each row
// reads, looks and is spoken. Plain functions of the controller's state and
// the time, tested without a window.

#include "Controller/AppErrorInfo.h"
#include "Foundation/DesktopTexts.h"
#include "Setup/SetupProgressEstimator.h"
#include "Setup/SetupStepModel.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the setup screen reads of the controller.
struct SetupScreenState {
    bool isSettingUp = false;
    bool isCancellingSetup = false;
    QList<SetupStepProgress> steps;
    std::optional<AppErrorInfo> setupErrorInfo;
    std::optional<qint64> savedPartialDownloadBytes;
    bool hasCachedInstaller = false;
    bool engineReady = false;
    QStringList missingEngineComponents;
};

// How a row's status is drawn at its leading edge.
enum class SetupIndicator { failed, completed, pending, running };

namespace SetupRules {

// The interval of the progress card's redraw and of a running step's clock.
constexpr int kProgressRedrawMs = 2000;
constexpr int kElapsedRedrawMs = 1000;

inline const QString kRunningSubtitle = QStringLiteral("Setting up Haltech NSP. You can use other apps meanwhile.");
inline const QString kIdleSubtitle = DesktopTexts::kSetupSubtitle;

// Steps completed, skipped or not.
int completedCount(const QList<SetupStepProgress> &steps);
bool hasSavedPartialDownload(const std::optional<qint64> &bytes);
bool isFresh(const SetupScreenState &state);
bool isProgressShown(const SetupScreenState &state);
QString headerSubtitle(bool isSettingUp);
QString primaryButtonTitle(const SetupScreenState &state);
bool primaryButtonEnabled(const SetupScreenState &state);
// The primary button's press starts setup only while none runs or stops.
bool primaryActionAllowed(bool isSettingUp, bool isCancellingSetup);
QString cancelButtonTitle(bool isCancellingSetup);

// The missing-files card of both screens; none while nothing is missing.
std::optional<AppErrorInfo> missingFilesError(const QStringList &missingEngineComponents);

QString progressTitle(bool isSettingUp);
// The remaining time while setup runs, else the percentage ("37%").
QString progressTrailingText(bool isSettingUp, const SetupProgressEstimator::OverallProgress &progress);
QString percentText(double fraction);

// Phase rows.
QString phaseTitle(SetupPhaseID id);
SetupIndicator phaseIndicator(const SetupPhaseStatus &status);
QColor phaseTitleColor(const SetupPhaseStatus &status, bool increasedContrast);
// The failure message or a running phase's non-empty detail; none otherwise.
std::optional<QString> phaseDetail(const SetupPhaseStatus &status);
QString phaseAccessibleStatus(const SetupPhaseStatus &status);

// Step rows.
SetupIndicator stepIndicator(const SetupStepStatus &status);
QColor stepTitleColor(const SetupStepStatus &status, bool increasedContrast);
QColor stepDetailColor(const SetupStepStatus &status, bool increasedContrast);
// A running step's detail or a failure's message; none otherwise.
std::optional<QString> stepDetail(const SetupStepStatus &status);
// "42s" below a minute (C's "%.0f", so 59.7 gives "60s"), else "<m>m <s>s".
QString formatElapsed(double seconds);
// "Done", the elapsed time of a completed step, a running step's time since
// it started (0 when it starts after `now`), or none.
std::optional<QString> stepTimeText(const SetupStepStatus &status, const QDateTime &now);
// A running step's progress when it reports one.
std::optional<double> stepProgress(const SetupStepStatus &status);
QString stepAccessibleStatus(const SetupStepStatus &status);
QString stepAccessibleProgressValue(const SetupStepStatus &status);

// "<title>, <status>": what a row is read as.
QString accessibleLabel(const QString &title, const QString &status);

} // namespace SetupRules
