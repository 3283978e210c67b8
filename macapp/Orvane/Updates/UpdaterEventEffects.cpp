/*
 * Applies one parsed event to the caller's UpdaterSyncState in place and returns an effect that
 * says what to do about the sleep hold, whether to report and whether a check was completed.
 * std::visit picks the Apply overload for the event. The events of a run build on each other:
 * Checked can set an early result, and Done settles it and moves lastCheckedDate. Later error,
 * idle and deferred states carry that date on.
 */
#include "Updates/UpdaterEventEffects.h"

namespace {

using E = UpdaterCLIEvent;
using S = HaltechDataState;
using Hold = UpdaterEventEffect::SleepHold;

UpdaterEventEffect reported(Hold hold = Hold::keep)
{
    UpdaterEventEffect effect;
    effect.sleepHold = hold;
    effect.report = true;
    return effect;
}

UpdaterEventEffect unreported(Hold hold)
{
    UpdaterEventEffect effect;
    effect.sleepHold = hold;
    return effect;
}

// Puts the check's date in the effect only; the caller sets state.lastCheckedDate itself.
UpdaterEventEffect completed(const QDateTime &now, bool didDownloadSupportUpdates)
{
    UpdaterEventEffect effect = reported(Hold::release);
    effect.completedCheckDate = now;
    effect.didDownloadSupportUpdates = didDownloadSupportUpdates;
    return effect;
}

const QString kChecking = QStringLiteral("checking");
const QString kDownloading = QStringLiteral("downloading");

struct Apply {
    UpdaterSyncState &state;
    const QDateTime &now;

    UpdaterEventEffect operator()(const E::Knock &knock) const
    {
        // A knock without ok leaves serviceState as it was.
        if (knock.ok)
            state.serviceState = UpdaterServiceState::running;
        return {};
    }

    UpdaterEventEffect operator()(const E::Status &) const { return {}; }

    UpdaterEventEffect operator()(const E::State &event) const
    {
        // A state name other than the two below leaves dataState alone but is still reported.
        UpdaterEventEffect effect = reported();
        if (event.state == kChecking) {
            effect.sleepHold = Hold::release;
            state.dataState = S::checking(event.progress);
        } else if (event.state == kDownloading) {
            effect.sleepHold = Hold::take;
            // This event carries no counts, category or speed; a later Progress event fills them
            // in.
            state.dataState = S::Downloading{event.progress, {}, {}, {}, {}};
        }
        return effect;
    }

    // A "checking" progress leaves the sleep hold as it is.
    UpdaterEventEffect operator()(const E::Progress &event) const
    {
        UpdaterEventEffect effect = reported();
        if (event.state == kChecking) {
            state.dataState = S::checking(event.progress);
        } else if (event.state == kDownloading) {
            effect.sleepHold = Hold::take;
            state.dataState =
                S::Downloading{event.progress, event.filesDone, event.filesTotal, event.category, event.speedKBps};
        }
        return effect;
    }

    UpdaterEventEffect operator()(const E::Checked &event) const
    {
        // Both halves must fail to make an error, and the support message is preferred to the
        // software one. The old lastCheckedDate is kept, since a failed check does not count as
        // completed.
        if (!event.softwareSuccess && !event.supportSuccess) {
            state.dataState = S::error(
                event.supportError.value_or(event.softwareError.value_or(QStringLiteral("Could not check Haltech servers."))),
                state.lastCheckedDate);
            return reported();
        }
        // The new state carries now, but lastCheckedDate waits for Done. With nothing new, the
        // state is left untouched until then.
        if (event.newSoftware || event.newSupport) {
            state.dataState = S::UpdatesAvailable{event.newSoftware, event.newSupport, now};
            return reported();
        }
        return {};
    }

    UpdaterEventEffect operator()(const E::Done &event) const
    {
        const QString outcome = event.outcome.toLower();
        if (outcome == QLatin1String("noupdate") || outcome == QLatin1String("completeupdate")) {
            state.lastCheckedDate = now;
            // newSoftware still matters after "noupdate" or "completeupdate": it gives
            // UpdatesAvailable with software only. The S(...) wrapper gives both arms of the
            // conditional one type.
            state.dataState = event.newSoftware ? S(S::UpdatesAvailable{true, false, now}) : S::upToDate(now);
            return completed(now, outcome == QLatin1String("completeupdate"));
        }
        if (outcome == QLatin1String("aborted")) {
            // When the state is no longer busy, for example after Busy set DeferredForNSP, that
            // state is kept instead of being replaced by idle; only the sleep hold is released.
            if (!state.dataState.isBusy())
                return unreported(Hold::release);
            state.dataState = S::idle(state.lastCheckedDate);
            return reported(Hold::release);
        }
        if (outcome == QLatin1String("updatesavailable")) {
            state.lastCheckedDate = now;
            // This outcome itself stands for support updates, so the flag is true whatever
            // newSupport says.
            state.dataState = S::UpdatesAvailable{event.newSoftware, true, now};
            return completed(now, false);
        }
        // Any other outcome ends here, including the parser's default, which reads "Update failed
        // (Unknown).".
        state.dataState = S::error(QStringLiteral("Update failed (") + event.outcome + QStringLiteral(")."),
                                   state.lastCheckedDate);
        return reported(Hold::release);
    }

    UpdaterEventEffect operator()(const E::Busy &) const
    {
        state.dataState = S::DeferredForNSP{state.lastCheckedDate};
        return reported(Hold::release);
    }

    // Leaves dataState alone; a Done event with the outcome "aborted" is what returns a busy state
    // to idle.
    UpdaterEventEffect operator()(const E::Aborted &) const { return unreported(Hold::release); }

    // The message, not the stage, reaches the state.
    UpdaterEventEffect operator()(const E::Error &event) const
    {
        state.dataState = S::error(event.message, state.lastCheckedDate);
        return reported(Hold::release);
    }
};

} // namespace

UpdaterEventEffect applyUpdaterEvent(const UpdaterCLIEvent &event, UpdaterSyncState &state, const QDateTime &now)
{
    // Apply holds references to state and now, which is sound because it lives only for this call.
    return std::visit(Apply{state, now}, event.value());
}
