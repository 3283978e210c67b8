/*
 * Turns one file-dialog request or answer into a compact JSON line and back. Encoding appends
 * members by hand to one byte buffer, which fixes their order; decoding parses with Qt and then
 * checks each member through small typed readers. The first member that fails its check makes the
 * whole decode return nothing, so a caller never sees a half-filled value. The filter index is
 * carried as sent and is brought into range only when the clamping method is called.
 */
#include "Foundation/NativeFileDialogRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace {

// One JSON string with the escapes both lines use: the quotation mark, the
// backslash and the control bytes. The answer also writes the solidus as
// "\/", as the encoder the DLL was first paired with did; the request leaves
// it alone, as the DLL writes it. Everything else, UTF-8 included, is copied.
void appendJsonString(QByteArray &out, const QString &text, bool escapeSolidus)
{
    static constexpr char kHexDigits[] = "0123456789abcdef";
    out.append('"');
    // Escaping byte by byte works because each byte of a multi-byte UTF-8 character is 0x80 or
    // above and so cannot be mistaken for a quotation mark, a backslash or a control byte.
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the "below 0x20"
        // test; the unsigned copy keeps it among the bytes that are copied.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '/':
            out.append(escapeSolidus ? "\\/" : "/");
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.append(kHexDigits[byte >> 4]);
                out.append(kHexDigits[byte & 0x0f]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

// An absent text is written as null instead of being left out, so the key is present in every
// request; decoding turns null back into an absent text.
void appendOptionalString(QByteArray &out, const std::optional<QString> &text)
{
    if (text)
        appendJsonString(out, *text, false);
    else
        out.append("null");
}

// The comma depends on the buffer's length: with just the opening brace in it (size 1) none is
// written, and later members get one. This holds only for the outermost object of a buffer that
// starts with "{". The key is copied without escaping, so it must be a plain literal.
void appendMember(QByteArray &out, const char *key)
{
    if (out.size() > 1)
        out.append(',');
    out.append('"');
    out.append(key);
    out.append("\":");
}

const char *boolText(bool value) { return value ? "true" : "false"; }

// Accepts an object only: a bare array, or further text after the object, gives nothing. The line
// feed that ends a line is JSON white space and does no harm.
std::optional<QJsonObject> parseObject(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// A JSON number whose value is a whole number that fits a qint64: 1 and 1.0
// both give 1; 1.5, 1e300 and 2^63 give nothing, since they name no index.
std::optional<qint64> strictInteger(const QJsonValue &value)
{
    // A missing key arrives as an undefined value and fails here too, as does a number written as
    // a string.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 2^63 as a double; every whole double below it and at or above -2^63 fits.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!std::isfinite(number) || std::trunc(number) != number || number >= kTwoTo63 || number < -kTwoTo63)
        return std::nullopt;
    // Integers Qt read as such come back exactly, beyond a double's 53 bits.
    return value.toInteger();
}

// A missing key, null and any other type all give nothing; an empty string is a valid result.
std::optional<QString> requiredString(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// A text that may be absent or null; any other type is a fault of the line.
bool readOptionalString(const QJsonObject &object, QLatin1String key, std::optional<QString> &out)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        out.reset();
        return true;
    }
    // A refusal leaves the output untouched, unlike null or a missing key, which clear it.
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

// Takes only JSON true and false: 0, 1 and "true" are refused, and the output then keeps its
// value.
bool readBool(const QJsonObject &object, QLatin1String key, bool &out)
{
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        return false;
    out = value.toBool();
    return true;
}

// One element that is not a string refuses the whole array, since dropping it would shift the
// others; an empty array gives an empty list.
std::optional<QStringList> stringArray(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QStringList strings;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isString())
            return std::nullopt;
        strings.append(element.toString());
    }
    return strings;
}

} // namespace

QString rawValue(NativeFileDialogKind kind)
{
    switch (kind) {
    case NativeFileDialogKind::open: return QStringLiteral("open");
    case NativeFileDialogKind::save: return QStringLiteral("save");
    case NativeFileDialogKind::folder: return QStringLiteral("folder");
    }
    // Reached only by a value outside the enumeration, for instance one cast from an integer.
    return QStringLiteral("open");
}

// Compares with the texts that encoding writes, so the two directions cannot drift apart. The
// match is exact: "Open" gives nothing. A new kind must be added to this list as well as to the
// switch above.
std::optional<NativeFileDialogKind> nativeFileDialogKindFromRawValue(const QString &text)
{
    for (const NativeFileDialogKind kind :
         {NativeFileDialogKind::open, NativeFileDialogKind::save, NativeFileDialogKind::folder}) {
        if (text == rawValue(kind))
            return kind;
    }
    return std::nullopt;
}

std::optional<NativeFileDialogRequest> NativeFileDialogRequest::decode(const QByteArray &line)
{
    const std::optional<QJsonObject> parsed = parseObject(line);
    if (!parsed)
        return std::nullopt;
    const QJsonObject &object = *parsed;

    NativeFileDialogRequest request;
    std::optional<QString> token = requiredString(object, QLatin1String("token"));
    if (!token)
        return std::nullopt;
    request.token = std::move(*token);

    const std::optional<QString> kindText = requiredString(object, QLatin1String("kind"));
    // A missing kind and an unknown one end in the same empty result, so one test below covers
    // both.
    const std::optional<NativeFileDialogKind> kind =
        kindText ? nativeFileDialogKindFromRawValue(*kindText) : std::nullopt;
    if (!kind)
        return std::nullopt;
    request.kind = *kind;

    if (!readOptionalString(object, QLatin1String("title"), request.title)
        || !readOptionalString(object, QLatin1String("okLabel"), request.okLabel)
        || !readOptionalString(object, QLatin1String("fileName"), request.fileName)
        || !readOptionalString(object, QLatin1String("defaultExt"), request.defaultExt)
        || !readOptionalString(object, QLatin1String("initialDir"), request.initialDir))
        return std::nullopt;

    if (!readBool(object, QLatin1String("allowMultiSelect"), request.allowMultiSelect)
        || !readBool(object, QLatin1String("promptOverwrite"), request.promptOverwrite)
        || !readBool(object, QLatin1String("showHidden"), request.showHidden))
        return std::nullopt;

    // The array itself is required, but it may be empty.
    const QJsonValue filters = object.value(QLatin1String("filters"));
    if (!filters.isArray())
        return std::nullopt;
    for (const QJsonValue &element : filters.toArray()) {
        if (!element.isObject())
            return std::nullopt;
        std::optional<FileDialogFilter> filter = FileDialogFilter::fromJson(element.toObject());
        // A filter that cannot be read refuses the request instead of being skipped; skipping
        // would move later filters to positions that the filter index does not mean.
        if (!filter)
            return std::nullopt;
        request.filters.push_back(std::move(*filter));
    }

    const std::optional<qint64> filterIndex = strictInteger(object.value(QLatin1String("filterIndex")));
    if (!filterIndex)
        return std::nullopt;
    // Stored without a range check, so negative or too large values survive and encode again
    // unchanged.
    request.filterIndex = *filterIndex;
    return request;
}

QByteArray NativeFileDialogRequest::encode() const
{
    QByteArray out("{");
    appendMember(out, "token");
    appendJsonString(out, token, false);
    appendMember(out, "kind");
    appendJsonString(out, rawValue(kind), false);
    appendMember(out, "title");
    appendOptionalString(out, title);
    appendMember(out, "okLabel");
    appendOptionalString(out, okLabel);
    appendMember(out, "fileName");
    appendOptionalString(out, fileName);
    appendMember(out, "defaultExt");
    appendOptionalString(out, defaultExt);
    appendMember(out, "initialDir");
    appendOptionalString(out, initialDir);
    appendMember(out, "allowMultiSelect");
    out.append(boolText(allowMultiSelect));
    appendMember(out, "promptOverwrite");
    out.append(boolText(promptOverwrite));
    appendMember(out, "showHidden");
    out.append(boolText(showHidden));
    appendMember(out, "filters");
    out.append('[');
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (i > 0)
            out.append(',');
        // The inner objects write their own punctuation, because appendMember would see a long
        // buffer and put a comma before "name". A filter "Text" with the one spec "*.txt" becomes
        // {"name":"Text","specs":["*.txt"]}.
        out.append("{\"name\":");
        appendJsonString(out, filters[i].name, false);
        out.append(",\"specs\":[");
        for (qsizetype j = 0; j < filters[i].specs.size(); ++j) {
            if (j > 0)
                out.append(',');
            appendJsonString(out, filters[i].specs[j], false);
        }
        out.append("]}");
    }
    out.append(']');
    appendMember(out, "filterIndex");
    out.append(QByteArray::number(filterIndex));
    out.append('}');
    return out;
}

// The error stays absent, so the encoded answer has no "error" member.
NativeFileDialogResponse NativeFileDialogResponse::ok(QStringList paths, qint64 filterIndex)
{
    return NativeFileDialogResponse{QStringLiteral("ok"), std::move(paths), filterIndex, std::nullopt};
}

NativeFileDialogResponse NativeFileDialogResponse::cancelled(qint64 filterIndex)
{
    return NativeFileDialogResponse{QStringLiteral("cancelled"), {}, filterIndex, std::nullopt};
}

NativeFileDialogResponse NativeFileDialogResponse::invalidRequest()
{
    return NativeFileDialogResponse{QStringLiteral("error"), {}, 0, QStringLiteral("invalid request json")};
}

QByteArray NativeFileDialogResponse::encode() const
{
    // Written by hand: QJsonObject sorts its keys, and the DLL's readers were
    // paired with an answer in this member order.
    QByteArray out("{");
    appendMember(out, "status");
    appendJsonString(out, status, true);
    appendMember(out, "paths");
    out.append('[');
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (i > 0)
            out.append(',');
        appendJsonString(out, paths[i], true);
    }
    out.append(']');
    appendMember(out, "filterIndex");
    out.append(QByteArray::number(filterIndex));
    // An absent error is left out, where the request writes null for its absent texts; decoding
    // accepts either form.
    if (error) {
        appendMember(out, "error");
        appendJsonString(out, *error, true);
    }
    out.append('}');
    return out;
}

// Reads the escaped "\/" as a plain "/", so encoded paths come back as they were. The status may
// be any string here: it is not compared with the three known words.
std::optional<NativeFileDialogResponse> NativeFileDialogResponse::decode(const QByteArray &line)
{
    const std::optional<QJsonObject> parsed = parseObject(line);
    if (!parsed)
        return std::nullopt;
    const QJsonObject &object = *parsed;

    NativeFileDialogResponse response;
    std::optional<QString> status = requiredString(object, QLatin1String("status"));
    if (!status)
        return std::nullopt;
    response.status = std::move(*status);

    std::optional<QStringList> paths = stringArray(object.value(QLatin1String("paths")));
    if (!paths)
        return std::nullopt;
    response.paths = std::move(*paths);

    const std::optional<qint64> filterIndex = strictInteger(object.value(QLatin1String("filterIndex")));
    if (!filterIndex)
        return std::nullopt;
    response.filterIndex = *filterIndex;

    if (!readOptionalString(object, QLatin1String("error"), response.error))
        return std::nullopt;
    return response;
}

// With three filters, 7 gives 2 and -1 gives 0. The empty case must be settled first, since the
// upper bound would be -1, below the lower bound, which std::clamp does not allow. The size is
// made signed before 1 is taken off, so the arithmetic stays in qint64.
qint64 NativeFileDialogRequest::clampedFilterIndex() const
{
    if (filters.empty())
        return 0;
    return std::clamp<qint64>(filterIndex, 0, static_cast<qint64>(filters.size()) - 1);
}
