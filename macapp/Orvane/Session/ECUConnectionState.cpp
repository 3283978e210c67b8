/*
 * Turns the connection state into the text shown to the user, and the transport into its raw word
 * and back. displayText picks a sentence by the variant's alternative and calls shortModelName for
 * a connected ECU. Nothing here changes the state.
 */
#include "Session/ECUConnectionState.h"

namespace {

// Lower case, because it is compared with a lower-cased model; the blank keeps "HaltechX" from
// matching.
const QString kMakerPrefix = QStringLiteral("haltech ");

// Merges the lambdas into one visitor, so std::visit fails to compile when an alternative has no
// lambda.
template<class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// clang 14 deduces no aggregate's template arguments by itself.
template<class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

QString rawValue(ECUTransport transport)
{
    return transport == ECUTransport::wifi ? QStringLiteral("wifi") : QStringLiteral("usb");
}

// Exact match; other spellings, such as "WiFi", give nullopt.
std::optional<ECUTransport> ecuTransportFromRawValue(const QString &text)
{
    if (text == QLatin1String("usb"))
        return ECUTransport::usb;
    if (text == QLatin1String("wifi"))
        return ECUTransport::wifi;
    return std::nullopt;
}

QString ECUConnectionState::shortModelName(const QString &model)
{
    // Trimming first means "Haltech " becomes "Haltech", misses the prefix and is returned whole,
    // while "HALTECH Nexus R5" becomes "Nexus R5".
    const QString trimmed = model.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Haltech ECU");
    if (!trimmed.toLower().startsWith(kMakerPrefix))
        return trimmed;
    const QString rest = trimmed.mid(kMakerPrefix.size()).trimmed();
    return rest.isEmpty() ? trimmed : rest;
}

QString ECUConnectionState::displayText() const
{
    return std::visit(
        Overloaded{
            [](const Connected &state) {
                const QString suffix = state.transport == ECUTransport::wifi ? QStringLiteral("Wi-Fi")
                                                                             : QStringLiteral("USB");
                return shortModelName(state.model) + QStringLiteral(" \u00B7 ") + suffix;
            },
            [](const Busy &) {
                return QStringLiteral("USB device busy. Unplug the ECU, wait 5 seconds, plug it back in.");
            },
            [](const Error &state) {
                // An empty detail would leave the message blank, hence the general text.
                return state.detail.isEmpty() ? QStringLiteral("USB connection error") : state.detail;
            },
            [](const NSPClosed &) { return QStringLiteral("Plug in your ECU after opening Haltech NSP"); },
            [](const NotConnected &) { return QStringLiteral("Not connected"); },
            [](const StatusUnavailable &) {
                return QStringLiteral("Status not shown for this session. Check NSP, or close and reopen it.");
            },
        },
        value);
}
