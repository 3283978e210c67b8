#pragma once
// What the ready screen says about the ECU: connected over USB or Wi-Fi,
// busy, in error, or one of the states the application controller builds
// itself (NSP closed, status unavailable).

#include <QString>

#include <optional>
#include <variant>

enum class ECUTransport { usb, wifi };

// "usb", "wifi".
QString rawValue(ECUTransport transport);
std::optional<ECUTransport> ecuTransportFromRawValue(const QString &text);

struct ECUConnectionState {
    struct Connected {
        QString model;
        std::optional<QString> serial;
        ECUTransport transport = ECUTransport::usb;
        bool isOpenedByNSP = false;
        bool operator==(const Connected &) const = default;
    };
    struct Busy {
        std::optional<QString> model;
        std::optional<QString> detail;
        bool operator==(const Busy &) const = default;
    };
    struct Error {
        QString detail;
        bool operator==(const Error &) const = default;
    };
    struct NSPClosed {
        bool operator==(const NSPClosed &) const = default;
    };
    struct NotConnected {
        bool operator==(const NotConnected &) const = default;
    };
    struct StatusUnavailable {
        bool operator==(const StatusUnavailable &) const = default;
    };

    std::variant<Connected, Busy, Error, NSPClosed, NotConnected, StatusUnavailable> value = NotConnected{};

    QString displayText() const;
    // The model without a leading "Haltech " (any letter case); "Haltech ECU"
    // for a blank model.
    static QString shortModelName(const QString &model);

    bool operator==(const ECUConnectionState &) const = default;
};
