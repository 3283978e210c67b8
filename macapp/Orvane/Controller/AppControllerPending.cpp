// The actions and steps of ECU-maker data checks, the power
// rule and the firmware pre-warm. The views
// may call them already; until their work is built each only says so in
// "app.log".

#include "Controller/AppController.h"

#include "Foundation/LogStore.h"

void AppController::logNotYetAvailable(const char *operation) const
{
    logLine(QString::fromLatin1(operation) + QStringLiteral(": not yet available"));
}

void AppController::checkHaltechDataNow() { logNotYetAvailable("checkHaltechDataNow"); }
void AppController::cancelFirmwarePrewarm() { logNotYetAvailable("cancelFirmwarePrewarm"); }
void AppController::setKeepHaltechUpdatesReady(bool) { logNotYetAvailable("setKeepHaltechUpdatesReady"); }
void AppController::setUpdatesOnlyOnPower(bool) { logNotYetAvailable("setUpdatesOnlyOnPower"); }

void AppController::startBackgroundUpdaterIfEnabled(bool) { logNotYetAvailable("startBackgroundUpdaterIfEnabled"); }
void AppController::startFirmwarePrewarm(bool) { logNotYetAvailable("startFirmwarePrewarm"); }
void AppController::evaluatePowerPolicyChange() { logNotYetAvailable("evaluatePowerPolicyChange"); }
void AppController::reschedulePeriodicChecks() { logNotYetAvailable("reschedulePeriodicChecks"); }

BackgroundUpdaterEventHandler AppController::makeBackgroundEventHandler()
{
    logNotYetAvailable("makeBackgroundEventHandler");
    return {};
}
