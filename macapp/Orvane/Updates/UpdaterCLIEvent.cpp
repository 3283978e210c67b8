/*
 * Parses one line in stages: the text must be a JSON object, its known keys are read into a
 * RawLine with a type check on each, and the lower-cased event name then picks the case built from
 * them. A line refused at any stage gives nullopt, not a partial event. Missing keys get defaults
 * that depend on the event, and keys that are not listed are ignored. Nothing is kept between
 * calls.
 */
#include "Updates/UpdaterCLIEvent.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace {

// The line's keys as read, each checked for its JSON type; a key of the
// wrong type makes the whole line unreadable.
struct RawLine {
    QString event;
    // Optional so that an absent key stays distinct from false: a missing "ok" counts as false for
    // a knock but as true for an abort.
    std::optional<bool> ok;
    std::optional<QString> state;
    std::optional<double> progress;
    std::optional<qint64> filesDone;
    std::optional<qint64> filesTotal;
    std::optional<double> speedKBps;
    std::optional<QString> category;
    std::optional<bool> softwareSuccess;
    std::optional<bool> supportSuccess;
    std::optional<bool> newSoftware;
    std::optional<bool> newSupport;
    std::optional<QString> softwareError;
    std::optional<QString> supportError;
    std::optional<QString> outcome;
    std::optional<QString> stage;
    std::optional<QString> message;
};

std::optional<QString> asString(const QJsonValue &value)
{
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<bool> asBool(const QJsonValue &value)
{
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

std::optional<double> asNumber(const QJsonValue &value)
{
    return value.isDouble() ? std::optional(value.toDouble()) : std::nullopt;
}

// A whole number: a fraction or a value outside the 64-bit range is refused.
std::optional<qint64> asWholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The range test keeps the cast below defined. 12.0 passes as 12, while 12.5 is refused.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9.2e18 || number > 9.2e18)
        return std::nullopt;
    return static_cast<qint64>(number);
}

// False when the key is there with the wrong JSON type; a missing key and a
// JSON null are both absent.
template <typename T, typename Read>
bool readKey(const QJsonObject &object, const char *key, std::optional<T> &out, Read read)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return true;
    // The reader gives nullopt for a wrong type, so having a value is the type check: "files_done"
    // sent as the string "3" fails here.
    out = read(value);
    return out.has_value();
}

std::optional<RawLine> decodeRawLine(const QJsonObject &object)
{
    RawLine raw;
    std::optional<QString> event;
    // The chain stops at the first key that fails, which can leave raw half filled; it is then
    // discarded below.
    const bool ok = readKey(object, "event", event, asString) && readKey(object, "ok", raw.ok, asBool)
        && readKey(object, "state", raw.state, asString) && readKey(object, "progress", raw.progress, asNumber)
        && readKey(object, "files_done", raw.filesDone, asWholeNumber)
        && readKey(object, "files_total", raw.filesTotal, asWholeNumber)
        && readKey(object, "speed_kbps", raw.speedKBps, asNumber)
        && readKey(object, "category", raw.category, asString)
        && readKey(object, "software_success", raw.softwareSuccess, asBool)
        && readKey(object, "support_success", raw.supportSuccess, asBool)
        && readKey(object, "new_software", raw.newSoftware, asBool)
        && readKey(object, "new_support", raw.newSupport, asBool)
        && readKey(object, "software_error", raw.softwareError, asString)
        && readKey(object, "support_error", raw.supportError, asString)
        && readKey(object, "outcome", raw.outcome, asString) && readKey(object, "stage", raw.stage, asString)
        && readKey(object, "message", raw.message, asString);
    // A missing or null "event" passes readKey, so its presence needs a test of its own.
    if (!ok || !event)
        return std::nullopt;
    raw.event = *event;
    return raw;
}

// Folds blank text into absence so that callers handle one case: " Firmware " becomes "Firmware",
// and a string of spaces becomes nullopt.
std::optional<QString> trimmedOrAbsent(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Only the sent text is lowered. The fallback is returned as it stands, so callers must pass it in
// lower case for later comparisons to match.
QString lowerOr(const std::optional<QString> &text, const char *fallback)
{
    return text ? text->toLower() : QString::fromLatin1(fallback);
}

} // namespace

std::optional<UpdaterCLIEvent> UpdaterCLIEvent::parse(const QString &jsonLine)
{
    const QString trimmed = jsonLine.trimmed();
    // Turns away plain text and JSON arrays before the parser is run.
    if (!trimmed.startsWith(QLatin1Char('{')))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    // Text after the closing brace is a parse error too, so an object followed by stray characters
    // is refused whole.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const std::optional<RawLine> decoded = decodeRawLine(document.object());
    if (!decoded)
        return std::nullopt;
    const RawLine &raw = *decoded;

    const QString name = raw.event.toLower();
    if (name == QLatin1String("knock"))
        return Knock{raw.ok.value_or(false), trimmedOrAbsent(raw.message)};
    if (name == QLatin1String("status"))
        return Status{lowerOr(raw.state, "unknown"), raw.progress, raw.speedKBps, trimmedOrAbsent(raw.category)};
    if (name == QLatin1String("state"))
        return State{lowerOr(raw.state, "idle"), raw.progress};
    // A line with only files_done 3 and files_total 12 becomes a "checking" progress with those
    // counts and no percentage.
    if (name == QLatin1String("progress"))
        return Progress{lowerOr(raw.state, "checking"), raw.progress, raw.filesDone, raw.filesTotal,
                        trimmedOrAbsent(raw.category), raw.speedKBps};
    // Absent success flags count as failure, so a bare "checked" line reads as a check in which
    // both halves failed.
    if (name == QLatin1String("checked"))
        return Checked{raw.softwareSuccess.value_or(false), raw.supportSuccess.value_or(false),
                       raw.newSoftware.value_or(false), raw.newSupport.value_or(false),
                       trimmedOrAbsent(raw.softwareError), trimmedOrAbsent(raw.supportError)};
    // The outcome keeps its case because it can be quoted in an error message; applyUpdaterEvent
    // lowers its own copy to compare.
    if (name == QLatin1String("done"))
        return Done{raw.outcome.value_or(QStringLiteral("Unknown")), raw.newSoftware.value_or(false),
                    raw.newSupport.value_or(false)};
    if (name == QLatin1String("busy"))
        return Busy{lowerOr(raw.state, "checking")};
    if (name == QLatin1String("aborted"))
        return Aborted{raw.ok.value_or(true)};
    // A blank message is replaced as well as a missing one, so the event's message is not empty.
    if (name == QLatin1String("error"))
        return Error{raw.stage.value_or(QStringLiteral("unknown")),
                     trimmedOrAbsent(raw.message).value_or(QStringLiteral("Unknown updater error"))};
    return std::nullopt;
}
