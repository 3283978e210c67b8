/*
 * Hands a fixed set of user-visible strings to QML as read-only properties, each getter returning
 * one constant from the DesktopTexts namespace, so the object holds no state of its own and the
 * wording is edited in that namespace.
 */
#pragma once
// The desktop's texts (Foundation/DesktopTexts.h) for QML, as the "DesktopTexts"
// singleton of Orvane.Theme, so a view's literal never names a desktop
// facility itself.

#include "Foundation/DesktopTexts.h"

#include <QObject>
#include <QString>

// All properties are CONSTANT and have no notify signal, so a binding is not evaluated again on
// their account. A text that could change while the application runs would need a NOTIFY signal
// instead.
class DesktopTextsObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString showLogs READ showLogs CONSTANT)
    Q_PROPERTY(QString showInFiles READ showInFiles CONSTANT)
    Q_PROPERTY(QString settingsLinkToolTip READ settingsLinkToolTip CONSTANT)
    Q_PROPERTY(QString setupWhatItDoes READ setupWhatItDoes CONSTANT)
    Q_PROPERTY(QString setupDownloadNote READ setupDownloadNote CONSTANT)
    Q_PROPERTY(QString setupStaysAwake READ setupStaysAwake CONSTANT)
    Q_PROPERTY(QString displayRepairRunning READ displayRepairRunning CONSTANT)
    Q_PROPERTY(QString moveToApplicationsTitle READ moveToApplicationsTitle CONSTANT)
    Q_PROPERTY(QString moveToApplicationsMessage READ moveToApplicationsMessage CONSTANT)
    Q_PROPERTY(QString moveToApplicationsButton READ moveToApplicationsButton CONSTANT)
public:
    using QObject::QObject;

    // QML reaches these getters only through the READ entries above, so a new text needs both a
    // property line and a getter.
    QString showLogs() const { return DesktopTexts::kShowLogs; }
    QString showInFiles() const { return DesktopTexts::kShowInFiles; }
    QString settingsLinkToolTip() const { return DesktopTexts::kSettingsLinkToolTip; }
    QString setupWhatItDoes() const { return DesktopTexts::kSetupWhatItDoes; }
    QString setupDownloadNote() const { return DesktopTexts::kSetupDownloadNote; }
    QString setupStaysAwake() const { return DesktopTexts::kSetupStaysAwake; }
    QString displayRepairRunning() const { return DesktopTexts::kDisplayRepairRunning; }
    QString moveToApplicationsTitle() const { return DesktopTexts::kMoveToApplicationsTitle; }
    QString moveToApplicationsMessage() const { return DesktopTexts::kMoveToApplicationsMessage; }
    QString moveToApplicationsButton() const { return DesktopTexts::kMoveToApplicationsButton; }
};
