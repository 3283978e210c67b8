/*
 * Turns a state into text in two forms: a line for the interface and a fuller one for tests and
 * logs. Each form visits the variant with a local struct that has an overload for each case, so a
 * case added to the variant without an overload in both structs does not compile. The interface
 * form gets the current time from its caller and hands it to relativeTime, so the same state and
 * time give the same phrase. Neither form changes the state.
 */
#include "Updates/HaltechDataState.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QChar kEllipsis(0x2026);

// Rounds halves away from zero; a value beyond the range of a 64-bit number
// is held at its end rather than converted with undefined behaviour.
qint64 roundedPercent(double progress)
{
    const double rounded = std::round(progress);
    // NaN has to be caught first: it fails both range comparisons below and would otherwise reach
    // the cast, which is undefined for it.
    if (std::isnan(rounded))
        return 0;
    // The bound sits a little under the 64-bit maximum of about 9.223e18, so whatever passes both
    // tests fits the cast. Infinity is caught here too.
    if (rounded >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (rounded <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(rounded);
}

QString number(qint64 value)
{
    return QString::number(value);
}

} // namespace

QString HaltechDataState::relativeTime(const QDateTime &from, const QDateTime &to)
{
    // Milliseconds truncated toward zero to whole seconds.
    const qint64 seconds = from.msecsTo(to) / 1000;
    // The tests run in rising order, so each needs only its upper bound. A gap of 59,999 ms
    // truncates to 59 seconds and still lands here, as does a negative gap.
    if (seconds < 60)
        return QStringLiteral("just now");
    if (seconds < 3600)
        return number(seconds / 60) + QStringLiteral(" min ago");
    // The single hour has its own branch for the singular wording; from 7200 seconds on, the
    // division below gives 2 to 23.
    if (seconds < 7200)
        return QStringLiteral("1 hr ago");
    if (seconds < 86400)
        return number(seconds / 3600) + QStringLiteral(" hr ago");
    if (seconds < 172800)
        return QStringLiteral("1 day ago");
    // There is no larger unit, so 30 days reads "30 days ago".
    return number(seconds / 86400) + QStringLiteral(" days ago");
}

QString HaltechDataState::displayText(const QDateTime &now) const
{
    struct Text {
        const QDateTime &now;

        QString operator()(const Idle &s) const
        {
            if (!s.lastChecked)
                return QStringLiteral("Not checked yet");
            return QStringLiteral("Last checked ") + relativeTime(*s.lastChecked, now);
        }
        QString operator()(const Checking &s) const
        {
            // Absent, zero and negative progress get the text without a number. A value such as
            // 0.4 passes this test and then rounds to "Checking (0%)".
            if (s.progress && *s.progress > 0)
                return QStringLiteral("Checking (") + number(roundedPercent(*s.progress)) + QStringLiteral("%)");
            return QStringLiteral("Checking for updates") + kEllipsis;
        }
        QString operator()(const Downloading &s) const
        {
            // File counts win over the percentage, but only when both are there and the total is
            // at least 1, so "0 of 0 files" cannot appear. With 3 and 12 the text is "Downloading
            // 3 of 12 files", and the category is left out.
            if (s.filesDone && s.filesTotal && *s.filesTotal >= 1)
                return QStringLiteral("Downloading ") + number(*s.filesDone) + QStringLiteral(" of ")
                    + number(*s.filesTotal) + QStringLiteral(" files");
            if (!s.progress)
                return QStringLiteral("Downloading updates") + kEllipsis;
            // Clamped after rounding, so -5 shows as 0% and 104.6, rounded to 105, shows as 100%.
            const qint64 percent = std::clamp<qint64>(roundedPercent(*s.progress), 0, 100);
            QString text = QStringLiteral("Downloading ") + number(percent) + QLatin1Char('%');
            // Progress 42.6 with the category "Firmware" gives "Downloading 43% (Firmware)".
            if (s.category && !s.category->isEmpty())
                text += QStringLiteral(" (") + *s.category + QLatin1Char(')');
            return text;
        }
        QString operator()(const UpToDate &s) const
        {
            return QStringLiteral("Up to date, checked ") + relativeTime(s.lastChecked, now);
        }
        QString operator()(const UpdatesAvailable &s) const
        {
            // The specific wording needs software alone; support alone or both together get the
            // general text.
            if (s.software && !s.support)
                return QStringLiteral("NSP update available");
            return QStringLiteral("Updates available");
        }
        QString operator()(const PausedOnBattery &s) const
        {
            if (!s.lastChecked)
                return QStringLiteral("Paused on battery");
            return QStringLiteral("Paused on battery (checked ") + relativeTime(*s.lastChecked, now)
                + QLatin1Char(')');
        }
        QString operator()(const DeferredForNSP &) const { return QStringLiteral("Paused while Haltech NSP is open"); }
        QString operator()(const Error &) const { return QStringLiteral("Check failed"); }
        QString operator()(const StartingService &) const { return QStringLiteral("Starting updater") + kEllipsis; }
    };
    return std::visit(Text{now}, m_value);
}

namespace {

QString dateText(const std::optional<QDateTime> &date)
{
    // Milliseconds are kept so that two times within the same second can be told apart in a failed
    // comparison.
    return date ? date->toString(Qt::ISODateWithMs) : QStringLiteral("none");
}

QString optionalText(const std::optional<double> &value)
{
    // QString::number writes a double with six significant digits by default, so 12.3456789
    // appears as 12.3457.
    return value ? QString::number(*value) : QStringLiteral("none");
}

QString optionalText(const std::optional<qint64> &value)
{
    return value ? QString::number(*value) : QStringLiteral("none");
}

QString optionalText(const std::optional<QString> &value)
{
    // The quotes keep an empty string, or one that reads "none", distinct from an absent value.
    return value ? QLatin1Char('"') + *value + QLatin1Char('"') : QStringLiteral("none");
}

} // namespace

QString debugText(const HaltechDataState &state)
{
    struct Text {
        QString operator()(const HaltechDataState::Idle &s) const { return "idle(" + dateText(s.lastChecked) + ")"; }
        QString operator()(const HaltechDataState::Checking &s) const
        {
            return "checking(" + optionalText(s.progress) + ")";
        }
        QString operator()(const HaltechDataState::Downloading &s) const
        {
            return "downloading(" + optionalText(s.progress) + ", " + optionalText(s.filesDone) + ", "
                + optionalText(s.filesTotal) + ", " + optionalText(s.category) + ", " + optionalText(s.speedKBps)
                + ")";
        }
        QString operator()(const HaltechDataState::UpToDate &s) const
        {
            return "upToDate(" + dateText(s.lastChecked) + ")";
        }
        QString operator()(const HaltechDataState::UpdatesAvailable &s) const
        {
            return QStringLiteral("updatesAvailable(%1, %2, %3)")
                .arg(s.software ? "true" : "false", s.support ? "true" : "false", dateText(s.lastChecked));
        }
        QString operator()(const HaltechDataState::PausedOnBattery &s) const
        {
            return "pausedOnBattery(" + dateText(s.lastChecked) + ")";
        }
        QString operator()(const HaltechDataState::DeferredForNSP &s) const
        {
            return "deferredForNSP(" + dateText(s.lastChecked) + ")";
        }
        QString operator()(const HaltechDataState::Error &s) const
        {
            return "error(\"" + s.message + "\", " + dateText(s.lastChecked) + ")";
        }
        QString operator()(const HaltechDataState::StartingService &) const { return QStringLiteral("startingService"); }
    };
    return std::visit(Text{}, state.value());
}
