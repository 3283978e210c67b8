#pragma once
// The setup screen's view of the controller: it reads the controller's
// published state through the shell's model (which follows every change),
// applies the setup rules and hands QML plain values; the screen's presses
// come back here, where their guards are checked at the press.

#include "Views/Setup/ScreenModel.h"
#include "Views/Setup/SetupRules.h"

#include <QVariantList>
#include <QVariantMap>

class SetupScreenModel : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QVariant missingFilesError READ missingFilesError NOTIFY changed)
    Q_PROPERTY(bool showIntro READ showIntro NOTIFY changed)
    Q_PROPERTY(bool showProgress READ showProgress NOTIFY changed)
    Q_PROPERTY(QString progressTitle READ progressTitle NOTIFY changed)
    Q_PROPERTY(QString progressTrailingText READ progressTrailingText NOTIFY progressChanged)
    Q_PROPERTY(double progressFraction READ progressFraction NOTIFY progressChanged)
    Q_PROPERTY(QVariantList phases READ phases NOTIFY changed)
    Q_PROPERTY(QVariantList steps READ steps NOTIFY changed)
    Q_PROPERTY(QVariantList stepTimes READ stepTimes NOTIFY stepTimesChanged)
    Q_PROPERTY(bool hasRunningStep READ hasRunningStep NOTIFY changed)
    Q_PROPERTY(QVariant setupError READ setupError NOTIFY changed)
    Q_PROPERTY(bool isSettingUp READ isSettingUp NOTIFY changed)
    Q_PROPERTY(QString cancelTitle READ cancelTitle NOTIFY changed)
    Q_PROPERTY(bool cancelEnabled READ cancelEnabled NOTIFY changed)
    Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
    Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
    Q_PROPERTY(int progressRedrawMs READ progressRedrawMs CONSTANT)
    Q_PROPERTY(int elapsedRedrawMs READ elapsedRedrawMs CONSTANT)

public:
    explicit SetupScreenModel(QObject *parent = nullptr);

    // The controller's state as the rules read it.
    SetupScreenState state() const;

    QString subtitle() const;
    QVariant missingFilesError() const;
    bool showIntro() const;
    bool showProgress() const;
    QString progressTitle() const;
    QString progressTrailingText() const;
    double progressFraction() const;
    // {title, indicator, titleColor, detail (absent), accessibleName}
    QVariantList phases() const;
    // {id, title, indicator, titleColor, detail (absent), detailColor,
    //  progress (absent), accessibleName, accessibleValue}
    QVariantList steps() const;
    // Each step's time text ("" for none), in step order; redrawn each second.
    QVariantList stepTimes() const;
    bool hasRunningStep() const;
    QVariant setupError() const;
    bool isSettingUp() const;
    QString cancelTitle() const;
    bool cancelEnabled() const;
    QString primaryTitle() const;
    bool primaryEnabled() const;
    int progressRedrawMs() const { return SetupRules::kProgressRedrawMs; }
    int elapsedRedrawMs() const { return SetupRules::kElapsedRedrawMs; }

    // The presses.
    Q_INVOKABLE void startSetup();
    Q_INVOKABLE void cancelSetup();
    Q_INVOKABLE void showLogs();
    Q_INVOKABLE void createSupportFile();

    // The timelines' ticks: the progress card's and the running steps' clocks.
    Q_INVOKABLE void redrawProgress();
    Q_INVOKABLE void redrawStepTimes();

    // An error record as QML reads it: {title, message, details, primaryActionTitle}.
    static QVariantMap errorMap(const AppErrorInfo &error);
    // The same, or null when there is no error.
    static QVariant errorOrNull(const std::optional<AppErrorInfo> &error);

Q_SIGNALS:
    void progressChanged();
    void stepTimesChanged();

private:
    QDateTime now() const;
};
