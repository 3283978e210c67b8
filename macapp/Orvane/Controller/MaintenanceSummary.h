#pragma once
// The support file's summary: one line per fact about the host's state, in a
// fixed order, built from the values the controller holds when the user asks.
// Only these values reach it: no token, no environment and no log line.

#include "Foundation/PowerSourceMonitor.h"
#include "Foundation/UpdaterServiceState.h"
#include "Session/ECUConnectionState.h"
#include "Updates/FirmwarePrewarmState.h"
#include "Updates/HaltechDataState.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

struct DiagnosticsSummaryValues {
    QDateTime now;
    // The operating system's name and version (operatingSystemVersion()).
    QString osVersion;
    QString engineSource;
    QString wineRoot;
    QString linkwellBinary;
    QString prefixDirectory;
    bool engineReady = false;
    bool localAuthReady = false;
    bool localAuthFailed = false;
    bool fontsAndDisplayReady = false;
    bool dialogPolicyReady = false;
    QString gnutlsPriorityFile;
    QStringList missingEngineComponents;
    std::optional<QString> nspVersion;
    bool isNSPRunning = false;
    bool isStartingNSP = false;
    bool isClosingNSP = false;
    bool orphanNSPDetected = false;
    ECUConnectionState ecuState;
    bool isUSBHelperRunning = false;
    std::optional<int> activeBridgePort;
    UpdaterServiceState updaterState = UpdaterServiceState::unknown;
    bool isKeepAliveRunning = false;
    bool keepHaltechUpdatesReady = false;
    bool updatesOnlyOnPower = false;
    PowerSource currentPowerSource = PowerSource::unknown;
    HaltechDataState haltechDataState;
    FirmwarePrewarmState firmwarePrewarmState;
    std::optional<QDateTime> lastFirmwarePrewarm;
    // WiFiNetworkMonitor::diagnosticsLines(), in their order.
    QStringList wifiDiagnosticsLines;
};

// The summary's lines joined with line feeds and ended with one. A value
// that holds a line break is written on its line with spaces in its place,
// so no value can add a line of its own.
QString buildDiagnosticsSummary(const DiagnosticsSummaryValues &values);

// The running system's name and version as it reports them.
QString operatingSystemVersion();
