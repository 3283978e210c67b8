#pragma once
// The ready screen's view of the controller: it reads the published state
// through the shell's model, applies the ready screen's and the Wi-Fi row's
// rules and hands QML plain values. Every press comes back here, where its
// guard is tested at the press and not only when the control was drawn.

#include "Views/Ready/ReadyRules.h"
#include "Views/Setup/ScreenModel.h"
#include "WiFi/WiFiECUStatus.h"

#include <QVariantList>
#include <QVariantMap>

#include <functional>

class ReadyScreenModel : public ScreenModel {
    Q_OBJECT
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

public:
    explicit ReadyScreenModel(QObject *parent = nullptr);

    ReadyScreenState state() const;
    WiFiECUStatus wifiStatus() const;
    bool isCheckingWiFi() const;

    // Everything the screen draws, by name (see the QML for the keys).
    QVariantMap view() const;

    // Where "Open Settings" goes; the desktop's opener by default.
    std::function<void(const QUrl &)> openURL;

    // The presses.
    Q_INVOKABLE void useOrphan();
    Q_INVOKABLE void closeOrphan();
    Q_INVOKABLE void keepWaitingForClose();
    Q_INVOKABLE void stopUpdateAndClose();
    Q_INVOKABLE void forceQuit();
    Q_INVOKABLE void keepWaitingForWindow();
    Q_INVOKABLE void closeAndRetry();
    Q_INVOKABLE void closeNSP();
    Q_INVOKABLE void openNSP();
    Q_INVOKABLE void openDatalogViewer();
    Q_INVOKABLE void skipPrewarm();
    Q_INVOKABLE void showLogs();
    Q_INVOKABLE void createSupportFile();
    Q_INVOKABLE void retrySignInRepair();
    Q_INVOKABLE void launchErrorPrimary();
    Q_INVOKABLE void retryUpdater();
    Q_INVOKABLE void dismissPrewarmNotice();
    Q_INVOKABLE void checkData();
    Q_INVOKABLE void checkWiFi();
    Q_INVOKABLE void openLocalNetworkSettings();
    Q_INVOKABLE void showGuide();
    Q_INVOKABLE void closeGuide();
};
