#pragma once
// The state of the host's Wi-Fi link to the ECU, as the Wi-Fi monitor
// publishes it and the ready screen and settings show it. Every associated
// value counts in a comparison, the round-trip time included, so two
// successful probes are two different statuses.

#include <QString>

#include <optional>
#include <variant>

struct WiFiECUStatus {
    struct JoinedWaitingForECU {
        std::optional<QString> ssid;
        QString localIP;
        QString interfaceName;
        bool operator==(const JoinedWaitingForECU &) const = default;
    };
    struct ECUAnswering {
        std::optional<QString> ssid;
        QString localIP;
        std::optional<QString> ecuModel;
        QString uidHex;
        double rttMs = 0;
        bool operator==(const ECUAnswering &) const = default;
    };
    struct BlockedByLocalNetwork {
        std::optional<QString> interfaceName;
        std::optional<QString> localIP;
        bool operator==(const BlockedByLocalNetwork &) const = default;
    };
    struct NotOnECUNetwork {
        bool operator==(const NotOnECUNetwork &) const = default;
    };

    std::variant<JoinedWaitingForECU, ECUAnswering, BlockedByLocalNetwork, NotOnECUNetwork> value =
        NotOnECUNetwork{};

    bool isECUAnswering() const { return std::holds_alternative<ECUAnswering>(value); }
    bool isNotOnECUNetwork() const { return std::holds_alternative<NotOnECUNetwork>(value); }

    // "Joined <SSID>, waiting for ECU" (or "Joined ECU network (<address>),
    // waiting for ECU" without an SSID), "ECU answering (<model>)" (or "ECU
    // answering"), "Blocked by a firewall", "Not on an ECU network".
    QString displayText() const;

    bool operator==(const WiFiECUStatus &) const = default;
};
