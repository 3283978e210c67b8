/*
 * Pins down the wording and the stored data of the launcher's errors. A table builds each error
 * through its factory function and compares kind, domain, code and both forms of the text. A
 * separate test then reads back the values given to the factories, including details that the
 * user's text leaves out.
 */
#include "Session/SessionLauncherError.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The error is built by a function so that this happens inside the running test and not while the
// table is being registered. The text is held as a plain pointer, so it must point to storage that
// lasts, as string literals do.
struct TextCase {
    const char *name;
    std::function<SessionLauncherError()> make;
    SessionLauncherError::Kind kind;
    const char *text;
};

class SessionLauncherErrorTexts : public testing::TestWithParam<TextCase> {};

TEST_P(SessionLauncherErrorTexts, AreWhatTheUserReads)
{
    const SessionLauncherError error = GetParam().make();
    EXPECT_EQ(error.kind(), GetParam().kind);
    EXPECT_EQ(error.domain(), SessionLauncherError::kDomain);
    // The code is the numeric value of the kind, so reordering the enumerators changes the codes.
    EXPECT_EQ(error.code(), static_cast<int>(GetParam().kind));
    EXPECT_EQ(error.userMessage(), QString::fromUtf8(GetParam().text));
    // The exception text and the user's message must agree byte for byte in UTF-8.
    EXPECT_STREQ(error.what(), GetParam().text);
}

using Kind = SessionLauncherError::Kind;

// Shared by the two bind failures, whose details differ but whose text must be the same.
const char kBindFailureText[] = "The USB helper couldn't start its connection. Try opening Haltech NSP again.";

// A missing path is cut to its last component, and a trailing slash doesn't leave it empty:
// /opt/wine-root/ gives wine-root. For a bridge exit the detail picks the text. "Could Not Bind"
// and "ADDRESS ALREADY IN USE" match in any case and give the bind text without a code, while
// other or absent details give the general text with the code, such as 3 or -9. The case names
// become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLauncherErrorTexts,
    testing::Values(
        TextCase{"MissingBinaryNamesTheLastComponent",
                 [] { return SessionLauncherError::missingBinary(QStringLiteral("/opt/wine/bin/wine")); },
                 Kind::missingBinary, "A required app file is missing (wine). Try reinstalling Orvane."},
        TextCase{"MissingFolderWithATrailingSlash",
                 [] { return SessionLauncherError::missingBinary(QStringLiteral("/opt/wine-root/")); },
                 Kind::missingBinary, "A required app file is missing (wine-root). Try reinstalling Orvane."},
        TextCase{"BridgeExitWithOtherDetail",
                 [] { return SessionLauncherError::bridgeExitedImmediately(3, QStringLiteral("libusb init failed")); },
                 Kind::bridgeExitedImmediately,
                 "The USB connection helper stopped before Haltech NSP could start (code 3). Open Show Logs for details."},
        TextCase{"BridgeExitWithoutDetail",
                 [] { return SessionLauncherError::bridgeExitedImmediately(-9, std::nullopt); },
                 Kind::bridgeExitedImmediately,
                 "The USB connection helper stopped before Haltech NSP could start (code -9). Open Show Logs for details."},
        TextCase{"BridgeExitCouldNotBindInAnyCase",
                 [] { return SessionLauncherError::bridgeExitedImmediately(1, QStringLiteral("linkwell: Could Not Bind 127.0.0.1")); },
                 Kind::bridgeExitedImmediately, kBindFailureText},
        TextCase{"BridgeExitAddressInUse",
                 [] { return SessionLauncherError::bridgeExitedImmediately(1, QStringLiteral("bind: ADDRESS ALREADY IN USE")); },
                 Kind::bridgeExitedImmediately, kBindFailureText},
        TextCase{"LaunchFailedAppendsTheMessage",
                 [] { return SessionLauncherError::launchFailed(QStringLiteral("Haltech NSP failed to start: No such file")); },
                 Kind::launchFailed, "Could not launch Haltech NSP: Haltech NSP failed to start: No such file"},
        TextCase{"AlreadyRunning", [] { return SessionLauncherError::alreadyRunning(); }, Kind::alreadyRunning,
                 "Haltech NSP is already running."},
        TextCase{"StubBridgeBackend", [] { return SessionLauncherError::stubBridgeBackend(); }, Kind::stubBridgeBackend,
                 "This build of Orvane was packaged without hardware USB support (backend: stub). "
                 "Please download the latest release of Orvane from its web site."},
        TextCase{"BridgeStartupTimedOut", [] { return SessionLauncherError::bridgeStartupTimedOut(); },
                 Kind::bridgeStartupTimedOut,
                 "The USB connection helper did not become ready in time. Try launching again, or open Show Logs for details."},
        TextCase{"LaunchCancelled", [] { return SessionLauncherError::launchCancelled(); }, Kind::launchCancelled,
                 "Opening Haltech NSP was cancelled."}),
    [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

TEST(SessionLauncherErrorPayload, KeepsWhatTheCallerGave)
{
    // This detail selects the bind text, which shows neither the code nor the detail, yet both
    // must stay readable for callers.
    const SessionLauncherError exited = SessionLauncherError::bridgeExitedImmediately(
        2, QStringLiteral("could not bind port"));
    EXPECT_EQ(exited.exitCode(), 2);
    EXPECT_EQ(exited.detail(), QStringLiteral("could not bind port"));

    const SessionLauncherError missing = SessionLauncherError::missingBinary(QStringLiteral("/opt/wine/bin/wine"));
    // The full path is kept, although the user's text names only "wine".
    EXPECT_EQ(missing.path(), QStringLiteral("/opt/wine/bin/wine"));

    // The second argument is extra detail for the log: logDescription() adds it in brackets after
    // the sentence, while message() returns the first argument alone.
    const SessionLauncherError failed = SessionLauncherError::launchFailed(QStringLiteral("boom"), QStringLiteral("errno 5"));
    EXPECT_EQ(failed.message(), QStringLiteral("boom"));
    EXPECT_EQ(failed.logDescription(), QStringLiteral("Could not launch Haltech NSP: boom (errno 5)"));
}

} // namespace
