#pragma once
// The state of the ECU maker's data as the whole host shows it: checking,
// downloading, up to date, updates available, paused, failed, with the time
// of the last completed check. The background updater moves it from the
// updater tool's events; the controller writes a few states of its own.

#include <QDateTime>
#include <QString>

#include <optional>
#include <variant>

class HaltechDataState {
public:
    struct Idle {
        std::optional<QDateTime> lastChecked;
        bool operator==(const Idle &) const = default;
    };
    struct Checking {
        std::optional<double> progress; // percent, as the tool sends it
        bool operator==(const Checking &) const = default;
    };
    struct Downloading {
        std::optional<double> progress;
        std::optional<qint64> filesDone;
        std::optional<qint64> filesTotal;
        std::optional<QString> category;
        std::optional<double> speedKBps; // carried, never shown
        bool operator==(const Downloading &) const = default;
    };
    struct UpToDate {
        QDateTime lastChecked;
        bool operator==(const UpToDate &) const = default;
    };
    struct UpdatesAvailable {
        bool software = false; // a newer NSP release
        bool support = false;  // newer firmware and base maps
        QDateTime lastChecked;
        bool operator==(const UpdatesAvailable &) const = default;
    };
    struct PausedOnBattery {
        std::optional<QDateTime> lastChecked;
        bool operator==(const PausedOnBattery &) const = default;
    };
    struct DeferredForNSP {
        std::optional<QDateTime> lastChecked;
        bool operator==(const DeferredForNSP &) const = default;
    };
    struct Error {
        QString message;
        std::optional<QDateTime> lastChecked;
        bool operator==(const Error &) const = default;
    };
    struct StartingService {
        bool operator==(const StartingService &) const = default;
    };

    using Value = std::variant<Idle, Checking, Downloading, UpToDate, UpdatesAvailable, PausedOnBattery,
                               DeferredForNSP, Error, StartingService>;

    HaltechDataState() : m_value(Idle{}) {}
    template <typename Case>
    HaltechDataState(Case value) : m_value(std::move(value)) {}

    static HaltechDataState idle(std::optional<QDateTime> lastChecked) { return Idle{std::move(lastChecked)}; }
    static HaltechDataState checking(std::optional<double> progress) { return Checking{progress}; }
    static HaltechDataState upToDate(QDateTime lastChecked) { return UpToDate{std::move(lastChecked)}; }
    static HaltechDataState error(QString message, std::optional<QDateTime> lastChecked)
    {
        return Error{std::move(message), std::move(lastChecked)};
    }
    static HaltechDataState startingService() { return StartingService{}; }

    const Value &value() const { return m_value; }
    template <typename Case>
    bool is() const { return std::holds_alternative<Case>(m_value); }
    template <typename Case>
    const Case *as() const { return std::get_if<Case>(&m_value); }

    // A check or its service start is under way.
    bool isBusy() const { return is<Checking>() || is<Downloading>() || is<StartingService>(); }
    // Held back for NSP or for battery power: not a result of a check.
    bool isPaused() const { return is<PausedOnBattery>() || is<DeferredForNSP>(); }

    // One line for the interface, relative times measured to `now`.
    QString displayText(const QDateTime &now) const;
    // How long before `to` the time `from` lies, as a short English phrase;
    // a `from` later than `to` is "just now".
    static QString relativeTime(const QDateTime &from, const QDateTime &to);

    bool operator==(const HaltechDataState &) const = default;

private:
    Value m_value;
};

// For test failures and log lines: the case and its payload.
QString debugText(const HaltechDataState &state);
