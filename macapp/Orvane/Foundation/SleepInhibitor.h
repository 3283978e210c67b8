#pragma once
// Keeping the machine from idle sleep while long work runs. The system's
// implementation asks the desktop first (Platform/LinuxSleepInhibitor: the XDG
// desktop portal, else org.freedesktop.PowerManagement), whose automatic
// suspend is what sends an idle machine to sleep, and logind's "idle" lock
// when no desktop service answers; tests use FakeSleepInhibitor.

#include <QString>

#include <memory>
#include <optional>

class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;

    // Asks the system to stay awake; the id of the granted hold, or none when
    // the system refused or cannot be asked. Never throws.
    virtual std::optional<int> acquire(const QString &reason) = 0;
    // Ends a hold that acquire() granted; called at most once per id, from
    // any thread.
    virtual void release(int id) = 0;
};

// Each service answers at once; one that does not is treated as a refusal, so
// the holder's work (and the main thread, which asks) is never held up long.
inline constexpr int kSleepInhibitCallTimeoutMs = 2000;
