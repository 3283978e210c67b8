// The sync run's event table, row by row: what each event does to the data
// state, the service state, the last-check time and the sleep hold, and
// whether it is reported.
#include "Updates/UpdaterEventEffects.h"

#include "UpdatesPrinters.h"

#include <gtest/gtest.h>

namespace {

using E = UpdaterCLIEvent;
using S = HaltechDataState;
using Hold = UpdaterEventEffect::SleepHold;

// A fixed clock makes the expected states exact. kLast lies two hours earlier, so a result shows
// which of the two times was written into it.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
const QDateTime kLast = kNow.addSecs(-7200);

// One event applied to one starting data state. hold and report are what the returned effect must
// ask for; the two flags with defaults are written out only in rows where a check completes.
struct Row {
    const char *name;
    UpdaterCLIEvent event;
    HaltechDataState before;
    HaltechDataState after;
    Hold hold;
    bool report;
    bool completes = false;
    bool downloaded = false;
};

TEST(UpdaterEventTable, EveryRow)
{
    // Filled with distinct values so that a row expecting an unchanged state would notice a lost
    // or reset field.
    const S downloading = S::Downloading{40.0, 1, 2, QStringLiteral("Firmware"), 9.0};
    // Some results depend on more than the event's name. Done with NoUpdate means up to date
    // unless new software was flagged, and then it becomes UpdatesAvailable. An aborted run falls
    // back to idle from a download, but leaves an up-to-date state alone and goes unreported.
    // Outcomes match without regard to case, yet an unknown one is quoted as sent, blanks
    // included: "Update failed ( Weird Outcome )."
    const std::vector<Row> rows = {
        {"status does nothing", E::Status{"x", {}, {}, {}}, S::checking(0.0), S::checking(0.0), Hold::keep, false},
        {"state checking", E::State{"checking", 5.0}, downloading, S::checking(5.0), Hold::release, true},
        {"state downloading", E::State{"downloading", 10.0}, S::checking(0.0), S::Downloading{10.0, {}, {}, {}, {}},
         Hold::take, true},
        {"state of another kind", E::State{"verifying", 1.0}, downloading, downloading, Hold::keep, true},
        {"progress checking keeps the hold", E::Progress{"checking", 20.0, 1, 2, {}, {}}, downloading,
         S::checking(20.0), Hold::keep, true},
        {"progress downloading", E::Progress{"downloading", 30.0, 1, 4, QStringLiteral("Maps"), 512.0},
         S::checking(0.0), S::Downloading{30.0, 1, 4, QStringLiteral("Maps"), 512.0}, Hold::take, true},
        {"progress of another kind", E::Progress{"idle", {}, {}, {}, {}, {}}, downloading, downloading, Hold::keep,
         true},
        {"checked without success prefers the support error",
         E::Checked{false, false, false, false, QStringLiteral("sw"), QStringLiteral("support")}, S::checking(0.0),
         S::error("support", kLast), Hold::keep, true},
        {"checked without success, software error",
         E::Checked{false, false, false, false, QStringLiteral("sw"), std::nullopt}, S::checking(0.0),
         S::error("sw", kLast), Hold::keep, true},
        {"checked without success or errors", E::Checked{}, S::checking(0.0),
         S::error("Could not check Haltech servers.", kLast), Hold::keep, true},
        {"checked with news", E::Checked{true, false, true, false, {}, {}}, S::checking(0.0),
         S::UpdatesAvailable{true, false, kNow}, Hold::keep, true},
        {"checked with nothing new", E::Checked{true, true, false, false, {}, {}}, S::checking(0.0), S::checking(0.0),
         Hold::keep, false},
        {"done noupdate", E::Done{"NoUpdate", false, false}, downloading, S::upToDate(kNow), Hold::release, true, true},
        {"done noupdate with new software", E::Done{"noupdate", true, false}, downloading,
         S::UpdatesAvailable{true, false, kNow}, Hold::release, true, true},
        {"done completeupdate", E::Done{"CompleteUpdate", false, true}, downloading, S::upToDate(kNow), Hold::release,
         true, true, true},
        {"done aborted during a check", E::Done{"aborted", false, false}, downloading, S::idle(kLast), Hold::release,
         true},
        {"done aborted when up to date", E::Done{"ABORTED", false, false}, S::upToDate(kLast), S::upToDate(kLast),
         Hold::release, false},
        {"done updatesavailable", E::Done{"UpdatesAvailable", false, false}, S::checking(0.0),
         S::UpdatesAvailable{false, true, kNow}, Hold::release, true, true},
        {"done of another outcome", E::Done{" Weird Outcome ", false, false}, S::checking(0.0),
         S::error("Update failed ( Weird Outcome ).", kLast), Hold::release, true},
        {"busy", E::Busy{"checking"}, downloading, S::DeferredForNSP{kLast}, Hold::release, true},
        {"aborted", E::Aborted{true}, downloading, downloading, Hold::release, false},
        {"error keeps the message, not the stage", E::Error{"Net", "no route"}, downloading, S::error("no route", kLast),
         Hold::release, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh state with the service at starting, so no row sees what an
        // earlier one left behind, and the last check in the loop can tell that the service state
        // was not touched.
        UpdaterSyncState state{row.before, UpdaterServiceState::starting, kLast};
        // The call changes state in place and returns what is left for the caller to act on: the
        // sleep hold, the report and the completed check.
        const UpdaterEventEffect effect = applyUpdaterEvent(row.event, state, kNow);
        EXPECT_EQ(state.dataState, row.after);
        EXPECT_EQ(effect.sleepHold, row.hold);
        EXPECT_EQ(effect.report, row.report);
        EXPECT_EQ(effect.completedCheckDate, row.completes ? std::optional(kNow) : std::nullopt);
        EXPECT_EQ(effect.didDownloadSupportUpdates, row.downloaded);
        // Only a completed check moves the last-check time.
        EXPECT_EQ(state.lastCheckedDate, row.completes ? kNow : kLast);
        EXPECT_EQ(state.serviceState, UpdaterServiceState::starting);
    }
}

// The rows of the table leave the service state at starting; an accepted knock moves it to running
// and leaves the data state alone.
TEST(UpdaterEventTable, KnockSetsTheServiceRunningOnlyWhenOk)
{
    UpdaterSyncState state{S::checking(0.0), UpdaterServiceState::starting, std::nullopt};
    // The refused knock comes first because the same state is used again: after the accepted one
    // the service would already be running, and a wrong change could not be seen. Both return the
    // default effect, with or without a message.
    EXPECT_EQ(applyUpdaterEvent(E::Knock{false, std::nullopt}, state, kNow), UpdaterEventEffect{});
    EXPECT_EQ(state.serviceState, UpdaterServiceState::starting);
    EXPECT_EQ(applyUpdaterEvent(E::Knock{true, QStringLiteral("hello")}, state, kNow), UpdaterEventEffect{});
    EXPECT_EQ(state.serviceState, UpdaterServiceState::running);
    EXPECT_EQ(state.dataState, S::checking(0.0));
}

} // namespace
