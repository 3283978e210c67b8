/*
 * Turns a pre-warm state into text, as a sentence for the interface and as a compact form for
 * diagnosis. Both functions visit the variant with a local struct that has one operator() for each
 * case, so a case added to Value does not compile until both handle it. Nothing is stored between
 * calls.
 */
#include "Updates/FirmwarePrewarmState.h"

#include <algorithm>

namespace {

const QChar kEllipsis(0x2026);

QString number(qint64 value)
{
    return QString::number(value);
}

} // namespace

// There is no hours step: 59 gives "59s", 60 gives "1m 0s" and 3700 gives "61m 40s". The clamp
// keeps a negative input from printing a minus sign.
QString FirmwarePrewarmState::formatElapsed(qint64 seconds)
{
    const qint64 n = std::max<qint64>(seconds, 0);
    if (seconds > 59)
        return number(n / 60) + QStringLiteral("m ") + number(n % 60) + QLatin1Char('s');
    return number(n) + QLatin1Char('s');
}

QString FirmwarePrewarmState::detailText() const
{
    struct Text {
        QString operator()(const Running &s) const
        {
            const QString t = formatElapsed(s.elapsedSeconds);
            // The tests run from the earliest stage to the latest, and the order matters: with no
            // definitions yet, the text speaks of starting even if index files already exist.
            if (s.hdefCount < 1 && s.nexCount < 1)
                return QStringLiteral("Starting NSP in the background to build the firmware library (") + t
                    + QLatin1Char(')') + kEllipsis;
            if (s.hdefCount < 1)
                return QStringLiteral("Starting NSP in the background to index ") + number(s.nexCount)
                    + QStringLiteral(" firmware packages (") + t + QLatin1Char(')') + kEllipsis;
            if (s.hasIndexFiles)
                return number(s.hdefCount) + QStringLiteral(" definitions indexed, finishing up (") + t
                    + QStringLiteral(").");
            return number(s.hdefCount) + QStringLiteral(" definitions extracted so far (") + t
                + QStringLiteral("). New Map will open much faster once ready.");
        }
        QString operator()(const Completed &s) const
        {
            return QStringLiteral("Prepared ") + number(s.hdefCount) + QStringLiteral(" definitions in ")
                + formatElapsed(s.elapsedSeconds) + QLatin1Char('.');
        }
        QString operator()(const Stalled &s) const
        {
            // The reason comes first and unchanged, so it has to read as a sentence of its own.
            return s.reason + QStringLiteral(" (") + number(s.hdefCount)
                + QStringLiteral(" definitions ready). You can open NSP normally; it will finish building the "
                                 "library on first New Map.");
        }
        QString operator()(const Failed &s) const { return s.message; }
        QString operator()(const Idle &) const { return {}; }
    };
    return std::visit(Text{}, m_value);
}

QString debugText(const FirmwarePrewarmState &state)
{
    struct Text {
        QString operator()(const FirmwarePrewarmState::Running &s) const
        {
            return QStringLiteral("running(firstRun=%1, hdefs=%2, nex=%3, index=%4, t=%5)")
                .arg(s.isFirstRun ? "true" : "false")
                .arg(s.hdefCount)
                .arg(s.nexCount)
                .arg(s.hasIndexFiles ? "true" : "false")
                .arg(s.elapsedSeconds);
        }
        QString operator()(const FirmwarePrewarmState::Completed &s) const
        {
            return QStringLiteral("completed(hdefs=%1, t=%2)").arg(s.hdefCount).arg(s.elapsedSeconds);
        }
        QString operator()(const FirmwarePrewarmState::Stalled &s) const
        {
            // The reason goes in last: each arg() call searches the text built so far, so a "%1"
            // inside the reason would otherwise be replaced by a later call.
            return QStringLiteral("stalled(hdefs=%1, nex=%2, \"%3\")").arg(s.hdefCount).arg(s.nexCount).arg(s.reason);
        }
        QString operator()(const FirmwarePrewarmState::Failed &s) const { return "failed(\"" + s.message + "\")"; }
        QString operator()(const FirmwarePrewarmState::Idle &) const { return QStringLiteral("idle"); }
    };
    return std::visit(Text{}, state.value());
}
