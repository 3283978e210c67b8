// The pure pieces of the pre-warm: the library snapshot's name and index
// rules, the tracker's ordered rules on virtual time, and the texts.
#include "Updates/FirmwareLibrarySnapshot.h"
#include "Updates/FirmwarePrewarmState.h"
#include "Updates/FirmwarePrewarmTracker.h"

#include "UpdatesPrinters.h"
#include "support/TempDir.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// The folder is never created. A missing library is not an error but an empty snapshot, which is
// what the manager's first run may start from.
TEST(FirmwareLibrarySnapshotScan, MissingLibraryCountsNothing)
{
    TempDir dir;
    const auto snapshot = FirmwareLibrarySnapshot::scanFolder(dir.filePath("Nexus"));
    EXPECT_EQ(snapshot, FirmwareLibrarySnapshot{});
    EXPECT_FALSE(snapshot.hasIndexFiles());
}

TEST(FirmwareLibrarySnapshotScan, NameRulesAndIndexFiles)
{
    TempDir dir;
    // The suffix counts in any letter case but must be the whole ending, so "d.nexus", "e.nex.bak"
    // and "z.hdef~" are left out.
    for (const char *name : {"Nexus/Firmware/A.NEX", "Nexus/Firmware/b.Nex", "Nexus/Firmware/d.nexus",
                             "Nexus/Firmware/e.nex.bak", "Nexus/Firmware/.nex", "Nexus/Definitions/x.hdef",
                             "Nexus/Definitions/y.HDEF", "Nexus/Definitions/z.hdef~"})
        dir.writeFile(name, "x");
    // A folder with a matching name is counted like a file, while the one inside "nested" is not,
    // because the scan does not go down into subfolders.
    dir.makeDir("Nexus/Firmware/c.nex");
    dir.makeDir("Nexus/Firmware/nested/f.nex");
    dir.writeFile("Nexus/Firmware/fwLib");
    dir.writeFile("Nexus/Definitions/hdefLibNex", "index");

    auto snapshot = FirmwareLibrarySnapshot::scanFolder(dir.filePath("Nexus"));
    // A.NEX, b.Nex, the folder c.nex and the bare ".nex"; nothing below a subfolder.
    EXPECT_EQ(snapshot.nexCount, 4);
    // x.hdef and y.HDEF.
    EXPECT_EQ(snapshot.hdefCount, 2);
    ASSERT_TRUE(snapshot.fwLibSize.has_value());
    // The size is optional so that an empty file, with size 0 and a time, differs from a missing
    // one, which has neither. The hdefHashes fields below show the missing case.
    EXPECT_EQ(*snapshot.fwLibSize, 0u);
    EXPECT_TRUE(snapshot.fwLibMtime.has_value());
    EXPECT_EQ(snapshot.hdefLibNexSize, std::optional<quint64>(5));
    EXPECT_FALSE(snapshot.hdefHashesSize.has_value());
    EXPECT_FALSE(snapshot.hdefHashesMtime.has_value());
    // An empty fwLib is there but does not count as an index.
    EXPECT_FALSE(snapshot.hasIndexFiles());

    dir.writeFile("Nexus/Firmware/fwLib", "lib");
    snapshot = FirmwareLibrarySnapshot::scanFolder(dir.filePath("Nexus"));
    // Both index files now have contents, and that is enough: the hashes file is still missing.
    EXPECT_TRUE(snapshot.hasIndexFiles());
}

// Progress is any difference in the definition count or in the sizes and times of the three index
// files, in either direction: a file that disappears counts too. The package count is left out, so
// new packages alone do not restart the tracker's quiet time.
TEST(FirmwareLibrarySnapshotProgress, WhichFieldsCountAsProgress)
{
    // In order: 3 packages, 10 definitions, then size and time of fwLib, hdefLibNex and
    // hdefHashes.
    const FirmwareLibrarySnapshot base{3, 10, 5, FirmwareLibrarySnapshot::FileTime(1s), 6,
                                       FirmwareLibrarySnapshot::FileTime(2s), 7, FirmwareLibrarySnapshot::FileTime(3s)};
    using Change = void (*)(FirmwareLibrarySnapshot &);
    const std::vector<std::tuple<const char *, Change, bool>> cases = {
        {"nothing", [](FirmwareLibrarySnapshot &) {}, false},
        {"only nexCount", [](FirmwareLibrarySnapshot &s) { s.nexCount = 99; }, false},
        {"hdefCount", [](FirmwareLibrarySnapshot &s) { s.hdefCount = 11; }, true},
        {"fwLibSize", [](FirmwareLibrarySnapshot &s) { s.fwLibSize = 8; }, true},
        {"fwLib gone", [](FirmwareLibrarySnapshot &s) { s.fwLibSize.reset(); s.fwLibMtime.reset(); }, true},
        {"hdefLibNexMtime", [](FirmwareLibrarySnapshot &s) { s.hdefLibNexMtime = FirmwareLibrarySnapshot::FileTime(9s); }, true},
        {"hdefHashesMtime by a nanosecond",
         [](FirmwareLibrarySnapshot &s) { s.hdefHashesMtime = FirmwareLibrarySnapshot::FileTime(3s + 1ns); }, true},
    };
    for (const auto &[name, change, progress] : cases) {
        SCOPED_TRACE(name);
        // A fresh copy for each case, so that one change does not carry over into the next.
        FirmwareLibrarySnapshot next = base;
        change(next);
        EXPECT_EQ(next.hasProgressCompared(base), progress);
    }
}

// The coordinator's values: minimum 25 s, settle 20 s, stall 180 s, max 1200 s.
struct TrackerRig {
    // Virtual time: the tests hand the tracker offsets from this point, so twenty minutes pass
    // without any sleep.
    Clock::TimePoint start{};
    // The baseline is the library as found at the start. The first evaluate() is compared with it,
    // so a test that passes a different snapshot there has made its first change.
    FirmwarePrewarmTracker make(const FirmwareLibrarySnapshot &baseline) const
    {
        return FirmwarePrewarmTracker(start, baseline, 25, 20, 180, 1200);
    }
    Clock::TimePoint at(std::chrono::milliseconds offset) const { return start + offset; }
};

// A library with both index files. Equal arguments give equal snapshots, which the tracker sees as
// quiet; another count or another stamp is a change.
FirmwareLibrarySnapshot complete(qint64 hdefs, int stamp = 1)
{
    FirmwareLibrarySnapshot s;
    s.nexCount = 5;
    s.hdefCount = hdefs;
    s.fwLibSize = 100;
    s.fwLibMtime = FirmwareLibrarySnapshot::FileTime(std::chrono::seconds(stamp));
    s.hdefLibNexSize = 200;
    s.hdefLibNexMtime = FirmwareLibrarySnapshot::FileTime(std::chrono::seconds(stamp));
    return s;
}

// Leaves the index sizes empty, so this library cannot settle and ends by the stall or the maximum
// time.
FirmwareLibrarySnapshot withoutIndex(qint64 hdefs)
{
    FirmwareLibrarySnapshot s;
    s.nexCount = 5;
    s.hdefCount = hdefs;
    return s;
}

const FirmwarePrewarmDecision kWait{FirmwarePrewarmDecision::KeepWaiting{}};
const FirmwarePrewarmDecision kSettled{FirmwarePrewarmDecision::Settled{}};

FirmwarePrewarmDecision giveUp(const char *reason)
{
    return {FirmwarePrewarmDecision::GiveUp{QString::fromUtf8(reason)}};
}

TEST(FirmwarePrewarmTrackerRules, CompleteQuietLibrarySettlesAfterTheMinimumRun)
{
    const TrackerRig rig;
    auto tracker = rig.make(complete(40));
    // Nothing differs from the baseline, so the quiet time counts from the start. At 24 s it is
    // past the 20 s settle time but short of the 25 s minimum; at 25 s both are met.
    EXPECT_EQ(tracker.evaluate(complete(40), rig.at(24s)), kWait);
    EXPECT_EQ(tracker.evaluate(complete(40), rig.at(25s)), kSettled);
    EXPECT_FALSE(tracker.observedAnyWrite);
}

TEST(FirmwarePrewarmTrackerRules, SettleNeedsQuietTimeAfterTheLastChange)
{
    const TrackerRig rig;
    auto tracker = rig.make(withoutIndex(0));
    // The minimum run is over here, but this call brings the change itself, so the quiet time
    // starts at 30 s. At 49 s it is 19 s, one short; at 50 s it is exactly 20 s, which is enough.
    EXPECT_EQ(tracker.evaluate(complete(10), rig.at(30s)), kWait);
    EXPECT_EQ(tracker.lastChangeAt, rig.at(30s));
    EXPECT_EQ(tracker.evaluate(complete(10), rig.at(49s)), kWait);
    EXPECT_EQ(tracker.evaluate(complete(10), rig.at(50s)), kSettled);
}

TEST(FirmwarePrewarmTrackerRules, MissingIndexStallsAfterTheStallTime)
{
    const TrackerRig rig;
    auto tracker = rig.make(withoutIndex(0));
    // The change at 10 s starts the stall time anew: 179 s of quiet at 189 s still waits, 180 s at
    // 190 s gives up. The reason shows 180 s as 3 minutes.
    EXPECT_EQ(tracker.evaluate(withoutIndex(3), rig.at(10s)), kWait);
    EXPECT_EQ(tracker.evaluate(withoutIndex(3), rig.at(189s)), kWait);
    EXPECT_EQ(tracker.evaluate(withoutIndex(3), rig.at(190s)), giveUp("No firmware library progress for 3 minutes."));
}

TEST(FirmwarePrewarmTrackerRules, IndexedLibraryNeverStalls)
{
    const TrackerRig rig;
    // A settle time longer than the run, so only the stall rule could end it.
    auto tracker = FirmwarePrewarmTracker(rig.start, withoutIndex(0), 25, 5000, 180, 1200);
    EXPECT_EQ(tracker.evaluate(complete(5), rig.at(2s)), kWait);
    // 598 s of quiet is far past the 180 s stall time, yet the index files keep the rule from
    // applying.
    EXPECT_EQ(tracker.evaluate(complete(5), rig.at(600s)), kWait);
    // At the maximum an indexed library counts as settled, because a write was seen at 2 s.
    // Without one the outcome differs, as TimeoutWithoutAnyWriteGivesUpEvenWhenIndexed shows.
    EXPECT_EQ(tracker.evaluate(complete(5), rig.at(1200s)), kSettled);
}

TEST(FirmwarePrewarmTrackerRules, MaximumRunTimeHoldsWhileFilesKeepChanging)
{
    const TrackerRig rig;
    auto tracker = rig.make(withoutIndex(0));
    qint64 hdefs = 0;
    // A new count every 2 s keeps the quiet time at zero, so neither the settle nor the stall rule
    // can fire and only the maximum is left.
    for (auto t = 2s; t < 1200s; t += 2s)
        ASSERT_EQ(tracker.evaluate(withoutIndex(++hdefs), rig.at(t)), kWait) << t.count();
    // Still changing at the maximum: decided now, not at the first quiet poll.
    EXPECT_EQ(tracker.evaluate(withoutIndex(++hdefs), rig.at(1200s)),
              giveUp("Timed out after 20 minutes while building firmware library."));

    // The same steady changes, but with index files: the maximum now ends in a settled library.
    // The count goes on from the first loop, which does not matter, since it only has to differ
    // from call to call.
    auto indexed = rig.make(withoutIndex(0));
    for (auto t = 2s; t < 1200s; t += 2s)
        ASSERT_EQ(indexed.evaluate(complete(++hdefs, int(t.count())), rig.at(t)), kWait) << t.count();
    // The first poll past the maximum decides as well; it need not fall exactly on 1200 s.
    EXPECT_EQ(indexed.evaluate(complete(++hdefs, 5000), rig.at(1202s)), kSettled);
}

TEST(FirmwarePrewarmTrackerRules, TimeoutWithoutAnyWriteGivesUpEvenWhenIndexed)
{
    const TrackerRig rig;
    // The settle time of 2000 s lies beyond the maximum, so the library cannot settle first, and
    // its index files rule out a stall. Nothing differs from the baseline, so no write was
    // observed and the maximum gives up.
    auto tracker = FirmwarePrewarmTracker(rig.start, complete(5), 25, 2000, 180, 1200);
    EXPECT_EQ(tracker.evaluate(complete(5), rig.at(1200s)),
              giveUp("Timed out after 20 minutes while building firmware library."));
}

TEST(FirmwarePrewarmStateText, DetailTextOfEveryCase)
{
    using P = FirmwarePrewarmState;
    const QString e = QString(QChar(0x2026));
    // The running fields are first run, definitions, packages, index files present and seconds.
    // With no definitions yet the first-run flag picks the text; once there are some, the index
    // flag decides between finishing up and still extracting.
    const std::vector<std::pair<FirmwarePrewarmState, QString>> cases = {
        {P::Running{true, 0, 0, false, 5}, "Starting NSP in the background to build the firmware library (5s)" + e},
        {P::Running{false, 0, 42, false, 75},
         "Starting NSP in the background to index 42 firmware packages (1m 15s)" + e},
        {P::Running{false, 12, 42, true, 60}, "12 definitions indexed, finishing up (1m 0s)."},
        {P::Running{false, 12, 42, false, 3},
         "12 definitions extracted so far (3s). New Map will open much faster once ready."},
        {P::Completed{1234, 300}, "Prepared 1234 definitions in 5m 0s."},
        {P::Stalled{7, 42, "No firmware library progress for 3 minutes."},
         "No firmware library progress for 3 minutes. (7 definitions ready). You can open NSP normally; it will "
         "finish building the library on first New Map."},
        {P::Failed{"NSP is not installed yet."}, "NSP is not installed yet."},
        {P::Idle{}, ""},
    };
    for (const auto &[state, text] : cases) {
        SCOPED_TRACE(debugText(state).toStdString());
        EXPECT_EQ(state.detailText(), text);
    }
}

TEST(FirmwarePrewarmStateText, FormatElapsed)
{
    // Minutes are not carried into hours: 3725 s is 62 * 60 + 5. Negative times, as a clock set
    // back could give, read as 0s.
    const std::vector<std::pair<qint64, const char *>> cases = {
        {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {61, "1m 1s"}, {3725, "62m 5s"}, {-4, "0s"}, {-600, "0s"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(FirmwarePrewarmState::formatElapsed(seconds), QString::fromUtf8(text)) << seconds;
}

} // namespace
