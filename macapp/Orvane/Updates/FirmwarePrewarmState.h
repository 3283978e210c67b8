#pragma once
// The progress of the firmware pre-warm as the run reports it and the
// controller publishes it, with the one line the interface shows.

#include <QString>

#include <variant>

class FirmwarePrewarmState {
public:
    struct Running {
        bool isFirstRun = false;
        qint64 hdefCount = 0;
        qint64 nexCount = 0;
        bool hasIndexFiles = false;
        qint64 elapsedSeconds = 0;
        bool operator==(const Running &) const = default;
    };
    struct Completed {
        qint64 hdefCount = 0;
        qint64 elapsedSeconds = 0;
        bool operator==(const Completed &) const = default;
    };
    struct Stalled {
        qint64 hdefCount = 0;
        qint64 nexCount = 0;
        QString reason;
        bool operator==(const Stalled &) const = default;
    };
    struct Failed {
        QString message;
        bool operator==(const Failed &) const = default;
    };
    struct Idle {
        bool operator==(const Idle &) const = default;
    };

    using Value = std::variant<Running, Completed, Stalled, Failed, Idle>;

    FirmwarePrewarmState() : m_value(Idle{}) {}
    template <typename Case>
    FirmwarePrewarmState(Case value) : m_value(std::move(value)) {}

    const Value &value() const { return m_value; }
    template <typename Case>
    bool is() const { return std::holds_alternative<Case>(m_value); }
    template <typename Case>
    const Case *as() const { return std::get_if<Case>(&m_value); }

    // One line; empty for idle.
    QString detailText() const;
    // "42s" below a minute, else "<m>m <s>s"; negative counts as 0.
    static QString formatElapsed(qint64 seconds);

    bool operator==(const FirmwarePrewarmState &) const = default;

private:
    Value m_value;
};

// For test failures and log lines: the case and its payload.
QString debugText(const FirmwarePrewarmState &state);
