/*
 * Turns the values the controller passes in into the plain text of a support summary.
 * buildDiagnosticsSummary() first settles the pre-warm text, then builds the labelled lines in
 * their fixed order, appends the Wi-Fi lines and flattens each line before joining them. The
 * helpers keep the format uniform: Booleans read as true or false, times are in UTC. No state is
 * kept between calls apart from one compiled pattern.
 */
#include "Controller/MaintenanceSummary.h"

#include <QRegularExpression>
#include <QSysInfo>

namespace {

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

QString oneLine(const QString &value)
{
    // Compiled once, on the first call. It matches one character at a time, so "a\r\nb" becomes
    // "a", two spaces and "b".
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}\\x{85}\\v\\f]"));
    QString flattened = value;
    return flattened.replace(lineBreaks, QStringLiteral(" "));
}

QString isoSeconds(const QDateTime &time)
{
    // Converting to UTC first makes the text end in "Z", so it does not depend on the host's time
    // zone; fractions of a second are dropped.
    return time.toUTC().toString(Qt::ISODate);
}

} // namespace

QString buildDiagnosticsSummary(const DiagnosticsSummaryValues &v)
{
    // Only the idle state says nothing of its own, so it shows the time of the last run, or "not
    // yet run" when there is none. In any other state its detail text wins, even if an earlier run
    // is known.
    QString prewarm;
    if (v.firmwarePrewarmState.is<FirmwarePrewarmState::Idle>())
        prewarm = v.lastFirmwarePrewarm ? isoSeconds(*v.lastFirmwarePrewarm) : QStringLiteral("not yet run");
    else
        prewarm = v.firmwarePrewarmState.detailText();

    QStringList lines = {
        QStringLiteral("Orvane Support File"),
        QStringLiteral("Date: ") + isoSeconds(v.now),
        QStringLiteral("Operating system: ") + v.osVersion,
        QStringLiteral("Build mode: Release"),
        QStringLiteral("Engine source: ") + v.engineSource,
        QStringLiteral("Wine root: ") + v.wineRoot,
        QStringLiteral("USB helper: ") + v.linkwellBinary,
        QStringLiteral("Prefix: ") + v.prefixDirectory,
        QStringLiteral("Engine ready: ") + flag(v.engineReady),
        QStringLiteral("Local sign-in ready: ") + flag(v.localAuthReady)
            + (v.localAuthFailed ? QStringLiteral(" (its self-check failed; app.log or setup.log says why)") : QString()),
        QStringLiteral("Fonts & HiDPI display ready: ") + flag(v.fontsAndDisplayReady),
        QStringLiteral("Dialog suppression ready: ") + flag(v.dialogPolicyReady),
        QStringLiteral("GnuTLS priority file: ") + v.gnutlsPriorityFile,
        QStringLiteral("Missing components: ") +
            (v.missingEngineComponents.isEmpty() ? QStringLiteral("none")
                                                 : v.missingEngineComponents.join(QStringLiteral(", "))),
        QStringLiteral("NSP version: ") + v.nspVersion.value_or(QStringLiteral("unknown")),
        QStringLiteral("NSP running: ") + flag(v.isNSPRunning) + QStringLiteral(" (starting=") +
            flag(v.isStartingNSP) + QStringLiteral(", closing=") + flag(v.isClosingNSP) +
            QStringLiteral(", orphan=") + flag(v.orphanNSPDetected) + QLatin1Char(')'),
        QStringLiteral("ECU state: ") + v.ecuState.displayText(),
        QStringLiteral("USB helper running: ") + flag(v.isUSBHelperRunning) + QStringLiteral(" (port ") +
            (v.activeBridgePort ? QString::number(*v.activeBridgePort) : QStringLiteral("dynamic")) +
            QLatin1Char(')'),
        QStringLiteral("Updater service: ") + displayText(v.updaterState),
        QStringLiteral("Background keep-alive: ") + flag(v.isKeepAliveRunning) + QStringLiteral(" (enabled=") +
            flag(v.keepHaltechUpdatesReady) + QStringLiteral(", onlyOnPower=") + flag(v.updatesOnlyOnPower) +
            QStringLiteral(", power=") + powerSourceText(v.currentPowerSource) + QLatin1Char(')'),
        QStringLiteral("Haltech data: ") + v.haltechDataState.displayText(v.now),
        QStringLiteral("Firmware pre-warm: ") + prewarm,
    };
    // Added before the loop below, so these lines are flattened like the rest.
    lines += v.wifiDiagnosticsLines;
    // Flattening whole lines here, rather than each value above, also covers a field added to the
    // list later.
    for (QString &line : lines)
        line = oneLine(line);
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString operatingSystemVersion()
{
    return QSysInfo::prettyProductName();
}
