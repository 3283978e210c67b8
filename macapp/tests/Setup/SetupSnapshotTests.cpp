/*
 * Checks when a workspace snapshot asks for a prefix repair and when the gap is left to setup.
 * Each test starts from complete(), where no repair is needed, and clears single flags to see
 * which ones tip the answer. A missing core item or a missing shim file suppresses the repair,
 * even when something repairable is outdated as well.
 */
#include "Setup/SetupSnapshot.h"

#include <QList>

#include <gtest/gtest.h>

namespace {

// A workspace with everything in place.
SetupSnapshot complete()
{
    // The values fill the members by position, so a flag added to the struct needs its own value
    // here, or the snapshot may no longer count as complete.
    SetupSnapshot snapshot{true, true, true, true, true, true, true, true, true, true, true, true, true};
    snapshot.localSignInCheck = LocalSignInCheck::works;
    return snapshot;
}

struct RepairCase {
    const char *story;
    // A pointer to member lets one loop clear a different flag for each row.
    bool SetupSnapshot::*cleared;
    bool needsRepair;
};

TEST(SetupSnapshot, NeedsPrefixRepairWhenOnlyWhatThePackageProvidesIsMissing)
{
    EXPECT_FALSE(SetupSnapshot{}.needsPrefixRepair()) << "a fresh folder";
    EXPECT_FALSE(complete().needsPrefixRepair()) << "a complete workspace";

    const QList<RepairCase> cases = {
        {"workspace missing", &SetupSnapshot::prefixExists, false},
        {".NET missing", &SetupSnapshot::dotNet48Ready, false},
        {"NSP missing", &SetupSnapshot::nspInstalled, false},
        {"updater missing", &SetupSnapshot::updaterInstalled, false},
        {"datalog viewer missing", &SetupSnapshot::dlvInstalled, false},
        {"installers no longer extracted", &SetupSnapshot::msisExtracted, false},
        {"local sign-in changed", &SetupSnapshot::localAuthInstalled, true},
        {"fonts or display changed", &SetupSnapshot::fontsAndDisplayReady, true},
        {"dialog policy changed", &SetupSnapshot::dialogPolicyReady, true},
        {"file dialogs changed", &SetupSnapshot::nativeFileDialogReady, true},
        {"Wi-Fi shim changed", &SetupSnapshot::wifiShimReady, true},
        {"USB shim outdated but present", &SetupSnapshot::shimInstalled, true},
        // shimFilePresent alone cannot be false while the shim is current.
    };
    for (const RepairCase &c : cases) {
        SCOPED_TRACE(c.story);
        // A fresh copy for each row keeps the flags cleared by earlier rows from adding up.
        SetupSnapshot snapshot = complete();
        snapshot.*c.cleared = false;
        EXPECT_EQ(snapshot.needsPrefixRepair(), c.needsRepair);
    }
}

// A sign-in package that was never checked gets its check from the repair,
// once: a recorded failure is not repaired again.
TEST(SetupSnapshot, AnUncheckedSignInPackageNeedsTheRepairAndAFailedOneDoesNot)
{
    SetupSnapshot snapshot = complete();
    // localAuthInstalled stays true here, so the check result alone decides the answer.
    snapshot.localSignInCheck = LocalSignInCheck::notChecked;
    EXPECT_TRUE(snapshot.needsPrefixRepair());
    snapshot.localSignInCheck = LocalSignInCheck::fails;
    EXPECT_FALSE(snapshot.needsPrefixRepair());
}

TEST(SetupSnapshot, MissingUSBShimIsLeftToSetupWhateverElseIsOutdated)
{
    SetupSnapshot snapshot = complete();
    snapshot.shimInstalled = false;
    snapshot.shimFilePresent = false;
    snapshot.fontsAndDisplayReady = false;
    snapshot.localAuthInstalled = false;
    EXPECT_FALSE(snapshot.needsPrefixRepair());

    // Only the file's presence changes. The shim, fonts and sign-in are still outdated, which
    // shows that the absent file alone held the repair back.
    snapshot.shimFilePresent = true;
    EXPECT_TRUE(snapshot.needsPrefixRepair());
}

TEST(SetupSnapshot, CoreGapSuppressesRepairEvenWithAnOutdatedShim)
{
    SetupSnapshot snapshot = complete();
    // On its own this flag would ask for the repair, as the table above shows. The missing viewer
    // in the next line has to override it.
    snapshot.shimInstalled = false;
    snapshot.dlvInstalled = false;
    EXPECT_FALSE(snapshot.needsPrefixRepair());
}

} // namespace
