#pragma once
// One event line of the ECU maker's updater tool: a JSON object per line on
// its standard output. parse() is the whole contract between the host and
// the tool's output; whatever program stands in for the tool must write
// these lines.

#include <QString>

#include <optional>
#include <variant>

class UpdaterCLIEvent {
public:
    struct Knock {
        bool ok = false;
        std::optional<QString> message;
        bool operator==(const Knock &) const = default;
    };
    struct Status {
        QString state;
        std::optional<double> progress;
        std::optional<double> speedKBps;
        std::optional<QString> category;
        bool operator==(const Status &) const = default;
    };
    struct State {
        QString state;
        std::optional<double> progress;
        bool operator==(const State &) const = default;
    };
    struct Progress {
        QString state;
        std::optional<double> progress;
        std::optional<qint64> filesDone;
        std::optional<qint64> filesTotal;
        std::optional<QString> category;
        std::optional<double> speedKBps;
        bool operator==(const Progress &) const = default;
    };
    struct Checked {
        bool softwareSuccess = false;
        bool supportSuccess = false;
        bool newSoftware = false;
        bool newSupport = false;
        std::optional<QString> softwareError;
        std::optional<QString> supportError;
        bool operator==(const Checked &) const = default;
    };
    struct Done {
        QString outcome; // exactly as sent
        bool newSoftware = false;
        bool newSupport = false;
        bool operator==(const Done &) const = default;
    };
    struct Busy {
        QString state;
        bool operator==(const Busy &) const = default;
    };
    struct Aborted {
        bool ok = true;
        bool operator==(const Aborted &) const = default;
    };
    struct Error {
        QString stage;
        QString message;
        bool operator==(const Error &) const = default;
    };

    using Value = std::variant<Knock, Status, State, Progress, Checked, Done, Busy, Aborted, Error>;

    template <typename Case>
    UpdaterCLIEvent(Case value) : m_value(std::move(value)) {}

    // The event of one line, or nothing when the line is not an object, is
    // not JSON, lacks "event", names an unknown event or carries any of the
    // listed keys with the wrong JSON type (even one the event does not use).
    // Pure; safe from any thread.
    static std::optional<UpdaterCLIEvent> parse(const QString &jsonLine);

    const Value &value() const { return m_value; }
    template <typename Case>
    const Case *as() const { return std::get_if<Case>(&m_value); }

    bool operator==(const UpdaterCLIEvent &) const = default;

private:
    Value m_value;
};
