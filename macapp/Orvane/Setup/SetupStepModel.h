#pragma once
// The nine setup steps, the three phases that group them, the status of a
// step and of a phase, and the rule by which a phase's status follows from
// its steps'. Setup, the controller and the setup screen share these values.

#include <QDateTime>
#include <QList>
#include <QString>

#include <array>
#include <optional>
#include <variant>

enum class SetupStepID {
    initializePrefix = 1,
    downloadAndExtract = 2,
    installDotNet48 = 3,
    installNSP = 4,
    installUpdater = 5,
    enableLocalSignIn = 6,
    installDLV = 7,
    installUSBShim = 8,
    configureFontsAndDisplay = 9,
};

namespace SetupStepIDs {
inline constexpr std::array<SetupStepID, 9> allCases = {
    SetupStepID::initializePrefix, SetupStepID::downloadAndExtract, SetupStepID::installDotNet48,
    SetupStepID::installNSP,       SetupStepID::installUpdater,     SetupStepID::enableLocalSignIn,
    SetupStepID::installDLV,       SetupStepID::installUSBShim,     SetupStepID::configureFontsAndDisplay,
};
std::optional<SetupStepID> fromRawValue(int rawValue);
inline int rawValue(SetupStepID id) { return static_cast<int>(id); }
QString title(SetupStepID id);
} // namespace SetupStepIDs

inline size_t qHash(SetupStepID id, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(id), seed);
}

enum class SetupPhaseID { download = 1, install = 2, prepareMac = 3 };

namespace SetupPhaseIDs {
inline constexpr std::array<SetupPhaseID, 3> allCases = {SetupPhaseID::download, SetupPhaseID::install,
                                                        SetupPhaseID::prepareMac};
std::optional<SetupPhaseID> fromRawValue(int rawValue);
inline int rawValue(SetupPhaseID id) { return static_cast<int>(id); }
// The phase's steps in this order (not always adjacent in the run).
QList<SetupStepID> stepIDs(SetupPhaseID id);
} // namespace SetupPhaseIDs

inline size_t qHash(SetupPhaseID id, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(id), seed);
}

// One step's status; cases in the order running, completed, failed, pending.
struct SetupStepStatus {
    struct Running {
        QString detail;
        std::optional<double> progress;  // 0 to 1 when the step can measure itself
        QDateTime startedAt;             // the same in every update of one run of the step
        bool operator==(const Running &o) const
        {
            return detail == o.detail && progress == o.progress && startedAt == o.startedAt;
        }
    };
    struct Completed {
        bool skipped = false;
        std::optional<double> elapsedSeconds;  // present only when not skipped
        bool operator==(const Completed &) const = default;
    };
    struct Failed {
        QString message;
        bool operator==(const Failed &) const = default;
    };
    struct Pending {
        bool operator==(const Pending &) const = default;
    };

    std::variant<Running, Completed, Failed, Pending> value = Pending{};

    static SetupStepStatus running(QString detail, std::optional<double> progress, QDateTime startedAt)
    {
        return {Running{std::move(detail), progress, std::move(startedAt)}};
    }
    static SetupStepStatus completed(bool skipped, std::optional<double> elapsedSeconds)
    {
        return {Completed{skipped, elapsedSeconds}};
    }
    static SetupStepStatus failed(QString message) { return {Failed{std::move(message)}}; }
    static SetupStepStatus pending() { return {Pending{}}; }

    bool isRunning() const { return std::holds_alternative<Running>(value); }
    bool isCompleted() const { return std::holds_alternative<Completed>(value); }
    bool isFailed() const { return std::holds_alternative<Failed>(value); }
    bool isPending() const { return std::holds_alternative<Pending>(value); }
    bool operator==(const SetupStepStatus &) const = default;
};

struct SetupStepProgress {
    SetupStepID id;
    SetupStepStatus status;
    bool operator==(const SetupStepProgress &) const = default;
};

// A phase's status; cases in the order running, failed, pending, completed.
struct SetupPhaseStatus {
    struct Running {
        std::optional<QString> detail;
        bool operator==(const Running &) const = default;
    };
    struct Failed {
        QString message;
        bool operator==(const Failed &) const = default;
    };
    struct Pending {
        bool operator==(const Pending &) const = default;
    };
    struct Completed {
        bool operator==(const Completed &) const = default;
    };

    std::variant<Running, Failed, Pending, Completed> value = Pending{};

    static SetupPhaseStatus running(std::optional<QString> detail) { return {Running{std::move(detail)}}; }
    static SetupPhaseStatus failed(QString message) { return {Failed{std::move(message)}}; }
    static SetupPhaseStatus pending() { return {Pending{}}; }
    static SetupPhaseStatus completed() { return {Completed{}}; }
    bool operator==(const SetupPhaseStatus &) const = default;
};

struct SetupPhaseProgress {
    SetupPhaseID id;
    SetupPhaseStatus status;
    bool operator==(const SetupPhaseProgress &) const = default;
};

namespace SetupPhaseRule {
// The phase's status from the step list (each step id at most once): the
// first failed step, else the first running one, else completed when every
// present step completed, else pending.
SetupPhaseStatus statusOf(SetupPhaseID phase, const QList<SetupStepProgress> &steps);
} // namespace SetupPhaseRule
