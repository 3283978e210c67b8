#pragma once
// What an offline inspection of the workspace found: thirteen flags read from
// the disk alone (files, digests of shipped files against installed copies,
// the offline registry snapshot), never by starting Wine, the display
// scale the workspace was set up with, and the recorded answer of the
// sign-in package's self-check.

#include <QtGlobal>

#include <optional>

// What the installed sign-in package's self-check answered, as recorded for
// the DLLs installed now (Setup/LocalSignInCheck.h).
enum class LocalSignInCheck { notChecked, works, fails };

struct SetupSnapshot {
    bool prefixExists = false;
    bool msisExtracted = false;
    bool dotNet48Ready = false;
    bool nspInstalled = false;
    bool updaterInstalled = false;
    bool localAuthInstalled = false;
    bool dlvInstalled = false;
    bool shimInstalled = false;
    bool shimFilePresent = false;
    bool fontsAndDisplayReady = false;
    bool dialogPolicyReady = false;
    bool nativeFileDialogReady = false;
    bool wifiShimReady = false;
    // The LogPixels recorded when the workspace's display was set up; none
    // before that, and in a workspace of an earlier version.
    std::optional<qint64> setupLogPixels = std::nullopt;
    // Read only while localAuthInstalled holds.
    LocalSignInCheck localSignInCheck = LocalSignInCheck::notChecked;

    // The core installation (workspace, .NET, NSP, updater, datalog viewer)
    // is complete but something the package provides changed or went
    // missing. A USB shim that is present but outdated counts; a missing one
    // is left to setup, and so is everything else while it is missing.
    // Whether the installers are still extracted plays no part. An installed
    // sign-in package that was never checked counts too, so the repair runs
    // its self-check once.
    bool needsPrefixRepair() const;

    bool operator==(const SetupSnapshot &) const = default;
};
