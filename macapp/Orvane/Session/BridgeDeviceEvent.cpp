/*
 * Turns one line of log text into a typed device event. parse cuts out the JSON after the marker,
 * decodeRawEvent checks its shape and member types into a RawEvent, and parse then normalises the
 * text and maps it to enums. The two tables pair enum values with their words and serve both
 * directions of the raw value functions. Nothing is kept between calls, and a line that fails a
 * check ends in nullopt.
 */
#include "Session/BridgeDeviceEvent.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <array>
#include <type_traits>
#include <utility>

namespace {

// Each pair decays its literal to const char *, so words of different lengths still give the one
// element type that std::array needs for its deduction. A new enumerator needs a row here, or
// rawValue returns an empty string for it.
constexpr std::array kEventTypes{
    std::pair{BridgeDeviceEventType::attached, "attached"}, std::pair{BridgeDeviceEventType::detached, "detached"},
    std::pair{BridgeDeviceEventType::opened, "opened"},     std::pair{BridgeDeviceEventType::closed, "closed"},
    std::pair{BridgeDeviceEventType::busy, "busy"},         std::pair{BridgeDeviceEventType::error, "error"},
};

constexpr std::array kEventKinds{
    std::pair{BridgeDeviceEventKind::elite, "elite"},
    std::pair{BridgeDeviceEventKind::nexus, "nexus"},
    std::pair{BridgeDeviceEventKind::unknown, "unknown"},
};

// Exact, case-sensitive match: "Opened" finds nothing, which is why parse lower-cases the event
// word first.
template<class Table>
auto fromRawValue(const Table &table, const QString &text)
    -> std::optional<std::remove_cvref_t<decltype(table[0].first)>>
{
    for (const auto &[value, name] : table) {
        if (text == QLatin1String(name))
            return value;
    }
    return std::nullopt;
}

template<class Table, class Value>
QString toRawValue(const Table &table, Value value)
{
    for (const auto &[candidate, name] : table) {
        if (candidate == value)
            return QString::fromLatin1(name);
    }
    return {};
}

// The wire shape: each member as it stood in the object, absent and null
// alike as nothing. False when a present member is not a string.
struct RawEvent {
    QString event;
    std::optional<QString> kind;
    std::optional<QString> model;
    std::optional<QString> serial;
    std::optional<QString> detail;
    std::optional<QString> transport;
};

bool readOptionalString(const QJsonObject &object, QLatin1String key, std::optional<QString> &out)
{
    const QJsonValue value = object.value(key);
    // Returning before the assignment leaves the member as nullopt, which parse later reads as an
    // empty string.
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

std::optional<RawEvent> decodeRawEvent(const QString &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    // Text after the closing brace is a parse error too, so {"event":"busy"} x gives nothing.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue event = object.value(QLatin1String("event"));
    if (!event.isString())
        return std::nullopt;
    RawEvent raw;
    raw.event = event.toString();
    if (!readOptionalString(object, QLatin1String("kind"), raw.kind)
        || !readOptionalString(object, QLatin1String("model"), raw.model)
        || !readOptionalString(object, QLatin1String("serial"), raw.serial)
        || !readOptionalString(object, QLatin1String("detail"), raw.detail)
        || !readOptionalString(object, QLatin1String("transport"), raw.transport))
        return std::nullopt;
    return raw;
}

} // namespace

QString rawValue(BridgeDeviceEventType type)
{
    return toRawValue(kEventTypes, type);
}

std::optional<BridgeDeviceEventType> bridgeDeviceEventTypeFromRawValue(const QString &text)
{
    return fromRawValue(kEventTypes, text);
}

QString rawValue(BridgeDeviceEventKind kind)
{
    return toRawValue(kEventKinds, kind);
}

std::optional<BridgeDeviceEventKind> bridgeDeviceEventKindFromRawValue(const QString &text)
{
    return fromRawValue(kEventKinds, text);
}

std::optional<BridgeDeviceEvent> BridgeDeviceEvent::parse(const QString &logLine)
{
    // Trimming also removes the blank that ends the marker when nothing follows it, so a bare
    // marker is not found at all.
    const QString line = logLine.trimmed();
    const qsizetype markerAt = line.indexOf(kLineMarker);
    if (markerAt < 0)
        return std::nullopt;
    const QString rest = line.mid(markerAt + kLineMarker.size()).trimmed();
    if (!rest.startsWith(QLatin1Char('{')))
        return std::nullopt;
    const std::optional<RawEvent> raw = decodeRawEvent(rest);
    if (!raw)
        return std::nullopt;
    // Not trimmed: a blank anywhere in the word makes it no event.
    const std::optional<BridgeDeviceEventType> type = bridgeDeviceEventTypeFromRawValue(raw->event.toLower());
    if (!type)
        return std::nullopt;

    BridgeDeviceEvent parsed;
    parsed.event = *type;
    // Unlike the event word, an unfamiliar kind does not reject the line: parsed.kind keeps its
    // default, unknown. These branches do not use kEventKinds, so a new kind needs one here as
    // well as its table row.
    const QString kind = raw->kind.value_or(QString()).toLower();
    if (kind == QLatin1String("elite"))
        parsed.kind = BridgeDeviceEventKind::elite;
    else if (kind == QLatin1String("nexus"))
        parsed.kind = BridgeDeviceEventKind::nexus;
    // Any word but wifi, or none, means USB.
    parsed.transport = raw->transport.value_or(QString()).toLower() == QLatin1String("wifi") ? ECUTransport::wifi
                                                                                            : ECUTransport::usb;
    parsed.model = raw->model.value_or(QString()).trimmed();
    parsed.serial = raw->serial.value_or(QString()).trimmed();
    const QString detail = raw->detail.value_or(QString()).trimmed();
    // A blank detail stays nullopt, which lets ECUDeviceTracker put its own error text in its
    // place.
    if (!detail.isEmpty())
        parsed.detail = detail;
    return parsed;
}
