// The error cards: every row of the setup, launch and data-check tables, the
// saved-bytes boundary of the resume sentence, and the details' trimming.
#include "Controller/AppErrorMapper.h"

#include "Foundation/ProcessRunner.h"
#include "Session/SessionLauncherError.h"
#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerDownloader.h"
#include "Setup/InstallerExtractor.h"
#include "Setup/SetupEngine.h"

#include <gtest/gtest.h>

#include <stdexcept>

// A failed comparison shows the card's fields.
void PrintTo(const AppErrorInfo &card, std::ostream *os)
{
    // Absent text prints as a bare none and present text in quotes, so a field that holds the word
    // none cannot be mistaken for a missing one. PrintTo stands outside the anonymous namespace
    // because GoogleTest finds it by argument-dependent lookup, in the namespace of AppErrorInfo.
    const auto optional = [](const std::optional<QString> &text) {
        return text ? ::testing::PrintToString(text->toStdString()) : std::string("none");
    };
    *os << "{" << ::testing::PrintToString(card.title.toStdString()) << ", "
        << ::testing::PrintToString(card.message.toStdString()) << ", " << optional(card.details) << ", "
        << optional(card.primaryActionTitle) << "}";
}

namespace {

// The first name must turn up in the download messages, the second in those that advise
// reinstalling Orvane or fetching a release. Two distinct names make a mix-up show.
const AppErrorSites kSites{QStringLiteral("haltech.example"), QStringLiteral("orvane.example")};
// The general message of the "Setup paused" card. In the table below, the Authenticode error is
// the one case that puts its own sentence on that card instead.
const QString kSetupPlain = QStringLiteral(
    "This step stopped unexpectedly. Click Resume Setup to retry, or open Show Logs for details.");

// The exception is stored with the static type E, so callers must pass the concrete error. Passing
// a reference to a base class would slice it, and the mapper could no longer tell which error it
// was.
template <typename E>
std::exception_ptr as(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// Returns an optional to fit the details and action fields of a card. An empty literal gives a
// present but empty text, which does not equal std::nullopt.
std::optional<QString> text(const char *value)
{
    return QString::fromUtf8(value);
}

// The details have no column, because the test takes them from trimmedDescription(). The action
// defaults to Resume Setup, so a row whose card must have no button passes std::nullopt
// explicitly.
struct SetupRow {
    const char *name;
    std::exception_ptr error;
    QString title;
    QString message;
    std::optional<QString> action = QStringLiteral("Resume Setup");
};

// Where an error could fit two rows, the first one wins. The command "MSIEXEC dotnet48" holds both
// words and must give the .NET card, so that test has to come before the msiexec one. DotNet48 and
// MsiExec show that letter case is ignored.
TEST(AppErrorMapperSetup, EachErrorFindsItsRowInOrder)
{
    const SetupDiskSpaceError disk(1'000, 2'000);
    // A failed launch of /usr/bin/cabextract names just the last part of the path, while
    // /opt/wine/bin/wine is shown as the Haltech runtime. Among the transfer errors, an unknown
    // host, a refused connection and a lost one count as unreachable, a time-out has its own card,
    // and others, such as a failed TLS handshake, get the general "Download interrupted".
    const std::vector<SetupRow> rows = {
        {"disk space", as(disk), "Not enough free disk space", disk.userMessage()},
        {"http", as(InstallerDownloaderError::httpError(503)), "Couldn't download Haltech software",
         "haltech.example returned an error (HTTP 503). Try again in a moment."},
        {"redirect", as(InstallerDownloaderError::disallowedRedirect("https://elsewhere.example/")),
         "Unexpected download address",
         "The Haltech download redirected to an unexpected server, so Orvane stopped it for safety."},
        {"signature", as(InstallerDownloaderError::signatureInvalid("bad")), "Haltech signature check failed",
         "The downloaded installer did not pass Haltech's digital signature check. Resume setup to download a "
         "fresh copy."},
        {"empty", as(InstallerDownloaderError::emptyDownload()), "Download was incomplete",
         "The downloaded Haltech installer file was incomplete. Resume setup to download a fresh copy."},
        {"invalid file", as(InstallerDownloaderError::invalidInstallerFile()), "Download was incomplete",
         "The downloaded Haltech installer file was incomplete. Resume setup to download a fresh copy."},
        // Resuming cannot help until the settings are set and the program starts again.
        {"no download address", as(InstallerDownloaderError::downloadAddressNotConfigured()),
         "Download address not configured",
         "The Haltech download address is not configured. Set Orvane.haltechDownloadHost and "
         "Orvane.downloadAllowedDomains in Orvane's settings file, then start Orvane again.",
         std::nullopt},
        {"extractor", as(InstallerExtractorError::fileTooSmall()), "Couldn't unpack Haltech installer",
         "Haltech may have changed its installer format. Check for an Orvane update or try again."},
        {"no host", as(DownloadTransferError(QNetworkReply::HostNotFoundError, "Host not found")),
         "Couldn't reach haltech.example",
         "Your computer lost its internet connection during the download. Setup will carry on from where it left off."},
        {"refused", as(DownloadTransferError(QNetworkReply::ConnectionRefusedError, "refused")),
         "Couldn't reach haltech.example",
         "Your computer lost its internet connection during the download. Setup will carry on from where it left off."},
        {"lost", as(DownloadTransferError(QNetworkReply::RemoteHostClosedError, "closed")),
         "Couldn't reach haltech.example",
         "Your computer lost its internet connection during the download. Setup will carry on from where it left off."},
        {"timed out", as(DownloadTransferError(QNetworkReply::TimeoutError, "timeout")), "Download timed out",
         "haltech.example stopped responding during the download. Setup will carry on from where it left off."},
        {"other transfer", as(DownloadTransferError(QNetworkReply::SslHandshakeFailedError, "tls")),
         "Download interrupted",
         "The Haltech installer download could not finish. Setup will carry on from where it left off."},
        {"launch wine", as(ProcessRunnerError::launchFailed("/opt/wine/bin/wine", "ENOENT")),
         "Couldn't start setup tool", "The Haltech runtime could not be started on this computer."},
        {"launch other", as(ProcessRunnerError::launchFailed("/usr/bin/cabextract", "ENOENT")),
         "Couldn't start setup tool", "cabextract could not be started on this computer."},
        // The time-out row passes the name unchanged, path and all.
        {"timeout", as(ProcessRunnerError::timedOut("tools/helper", 30)), "Setup step timed out",
         "tools/helper took longer than expected and was stopped."},
        {"dotnet", as(ProcessRunnerError::nonZeroExit("winetricks DotNet48", 1, "")),
         "Couldn't install .NET Framework 4.8",
         "The .NET Framework installer did not finish cleanly. Resume setup to try that step again."},
        {"dotnet before msiexec", as(ProcessRunnerError::nonZeroExit("MSIEXEC dotnet48", 1, "")),
         "Couldn't install .NET Framework 4.8",
         "The .NET Framework installer did not finish cleanly. Resume setup to try that step again."},
        {"msiexec", as(ProcessRunnerError::nonZeroExit("wine MsiExec /i NSP.msi", 1603, "")),
         "Couldn't install Haltech software",
         "One of Haltech's installers stopped before finishing. Resume setup to try again."},
        {"other exit", as(ProcessRunnerError::nonZeroExit("regedit", 2, "")), "Setup step didn't finish",
         "A setup step stopped unexpectedly. Resume setup to try again from where it left off."},
        {"fonts", as(SetupError(109, "fonts")), "Couldn't configure display and fonts",
         "Orvane couldn't finish applying display and font settings for Haltech NSP."},
        {"sign-in", as(SetupError(106, "sign-in")), "Couldn't configure Haltech updater sign-in",
         "Orvane couldn't finish configuring local sign-in for Haltech updates."},
        {"missing files", as(SetupError(1, "missing")), "Missing application files",
         "Orvane is missing required files. Reinstall Orvane from orvane.example.", std::nullopt},
        // The domain is compared, not the type.
        {"domain record", as(OrvaneError("Orvane.Setup", 106, "record")), "Couldn't configure Haltech updater sign-in",
         "Orvane couldn't finish configuring local sign-in for Haltech updates."},
        {"other code", as(SetupError(104, "The step's own sentence.")), "Setup paused", kSetupPlain},
        // A bare record has no typed sentence of its own: the engine's general one.
        {"other domain", as(OrvaneError("Orvane.Other", 1, "A record.")), "Setup paused", kSetupPlain},
        {"authenticode", as(AuthenticodeError::digestMismatch()), "Setup paused",
         AuthenticodeError::describe(AuthenticodeError::Kind::digestMismatch, {})},
        {"foreign", as(std::runtime_error("boom")), "Setup paused", kSetupPlain},
    };
    for (const SetupRow &row : rows) {
        SCOPED_TRACE(row.name);
        // No saved size is passed, so the transfer rows end with the plain resume sentence. The
        // sizes have their own test below.
        const AppErrorInfo card = AppErrorMapper::fromSetupError(row.error, std::nullopt, kSites);
        EXPECT_EQ(card.title, row.title);
        EXPECT_EQ(card.message, row.message);
        // The expected text comes from the mapper's own helper, so this shows just that the card
        // uses it. The trimming itself is pinned with literal texts in
        // DetailsAreTrimmedAndAbsentWhenBlank.
        EXPECT_EQ(card.details, AppErrorMapper::trimmedDescription(row.error));
        EXPECT_EQ(card.primaryActionTitle, row.action);
    }
}

TEST(AppErrorMapperSetup, DiskSpaceShowsItsOwnDescriptionAsMessageAndTrimmedAsDetails)
{
    const SetupDiskSpaceError disk(5, 10);
    const AppErrorInfo card = AppErrorMapper::fromSetupError(as(disk), std::nullopt, kSites);
    EXPECT_EQ(card.message, disk.userMessage());
    EXPECT_EQ(card.details, disk.userMessage().trimmed());
    EXPECT_FALSE(card.details->isEmpty());
}

TEST(AppErrorMapperSetup, TheResumeSentenceNamesTheSavedSizeOnlyAboveOneMillionBytes)
{
    // One error for each of the three network cards: unreachable, timed out and interrupted. For a
    // given saved size all three must end the same way.
    const auto lost = as(DownloadTransferError(QNetworkReply::RemoteHostClosedError, "closed"));
    const auto timedOut = as(DownloadTransferError(QNetworkReply::TimeoutError, "late"));
    const auto other = as(DownloadTransferError(QNetworkReply::ProtocolFailure, "odd"));
    const QString carryOn = QStringLiteral(" Setup will carry on from where it left off.");
    struct Case {
        std::optional<qint64> saved;
        QString ending;
    };
    // The limit is strict: exactly 1'000'000 bytes still gives the plain sentence, and one byte
    // more is named as 1.0 MB. The units are decimal, so 250'000'000 is 250 MB and 1'250'000'000
    // is 1.25 GB. Zero is treated like an absent size.
    const std::vector<Case> cases = {
        {std::nullopt, carryOn},
        {0, carryOn},
        {1'000'000, carryOn},
        {1'000'001, QStringLiteral(" 1.0 MB is saved; setup will carry on from there.")},
        {250'000'000, QStringLiteral(" 250 MB is saved; setup will carry on from there.")},
        {1'250'000'000, QStringLiteral(" 1.25 GB is saved; setup will carry on from there.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.saved ? *c.saved : -1);
        // Just the ending is compared, because the sentence before it differs between the three
        // errors.
        for (const auto &error : {lost, timedOut, other})
            EXPECT_TRUE(AppErrorMapper::fromSetupError(error, c.saved, kSites).message.endsWith(c.ending))
                << AppErrorMapper::fromSetupError(error, c.saved, kSites).message.toStdString();
    }
    // Rows outside the network ones never mention the saved bytes.
    EXPECT_FALSE(AppErrorMapper::fromSetupError(as(InstallerDownloaderError::emptyDownload()), 5'000'000, kSites)
                     .message.contains(QStringLiteral("saved")));
}

TEST(AppErrorMapperSetup, DetailsAreTrimmedAndAbsentWhenBlank)
{
    const auto spaced = as(OrvaneError("Orvane.Other", 3, "  \n\tWhat went wrong.\r\n "));
    EXPECT_EQ(AppErrorMapper::fromSetupError(spaced, std::nullopt, kSites).details, text("What went wrong."));
    // A blank text gives no details at all rather than an empty string. Code 109 has its own card,
    // so the rule is shown to hold outside the general one too.
    const auto blank = as(OrvaneError("Orvane.Setup", 109, " \n "));
    EXPECT_EQ(AppErrorMapper::fromSetupError(blank, std::nullopt, kSites).details, std::nullopt);
    // A null exception_ptr must not be rethrown, since std::rethrow_exception has undefined
    // behaviour on null. The mapper has to notice that case first and return the general card
    // without details.
    EXPECT_EQ(AppErrorMapper::fromSetupError({}, std::nullopt, kSites).details, std::nullopt);
    EXPECT_EQ(AppErrorMapper::fromSetupError({}, std::nullopt, kSites).title, QStringLiteral("Setup paused"));
}

TEST(AppErrorMapperRepair, EveryErrorGetsTheUpdateCardWithItsTrimmedText)
{
    const AppErrorInfo expected{
        QStringLiteral("Couldn't update Haltech NSP settings"),
        QStringLiteral("Orvane couldn't finish updating sign-in and HiDPI display settings. Try again, or reinstall "
                       "Haltech NSP if it persists."),
        text("regedit failed"), text("Retry")};
    EXPECT_EQ(AppErrorMapper::fromRepairError(as(std::runtime_error(" regedit failed\n"))), expected);
    AppErrorInfo blank = expected;
    blank.details = std::nullopt;
    // Code 106 has a sign-in card among the setup errors, but here the code plays no part: the
    // same update card comes back, and the empty text leaves the details absent.
    EXPECT_EQ(AppErrorMapper::fromRepairError(as(OrvaneError("Orvane.Setup", 106, ""))), blank);
}

// Unlike SetupRow, this one spells out details and action in each row, because both vary with the
// error: "already running" and "cancelled" have neither, while the stub card has details but no
// button.
struct LaunchRow {
    const char *name;
    std::exception_ptr error;
    QString title;
    QString message;
    std::optional<QString> details;
    std::optional<QString> action;
};

TEST(AppErrorMapperLaunch, EachLauncherErrorHasItsCard)
{
    const auto missing = SessionLauncherError::missingBinary("/opt/wine/bin/wine");
    const auto failed = SessionLauncherError::launchFailed("NSP could not be started.");
    const auto stub = SessionLauncherError::stubBridgeBackend();
    const auto timedOut = SessionLauncherError::bridgeStartupTimedOut();
    // The helper's exit detail has three outcomes. A text such as "  no device\n" is shown
    // trimmed, an absent detail falls back to the error's own message, and a blank one gives no
    // details. Absent and blank must therefore stay distinct on the way to the mapper.
    const std::vector<LaunchRow> rows = {
        {"missing", as(missing), "Missing application files",
         "A required file is missing. Reinstall Orvane or Haltech NSP to fix this.", missing.userMessage().trimmed(),
         QStringLiteral("Reinstall Haltech NSP\u2026")},
        {"exited with detail", as(SessionLauncherError::bridgeExitedImmediately(1, QStringLiteral("  no device\n"))),
         "Couldn't start USB connection helper",
         "The USB helper stopped before Haltech NSP could open. Try opening Haltech NSP again.", text("no device"),
         text("Retry")},
        {"exited without detail", as(SessionLauncherError::bridgeExitedImmediately(1, std::nullopt)),
         "Couldn't start USB connection helper",
         "The USB helper stopped before Haltech NSP could open. Try opening Haltech NSP again.",
         SessionLauncherError::bridgeExitedImmediately(1, std::nullopt).userMessage().trimmed(), text("Retry")},
        {"exited with a blank detail", as(SessionLauncherError::bridgeExitedImmediately(1, QStringLiteral(" \n"))),
         "Couldn't start USB connection helper",
         "The USB helper stopped before Haltech NSP could open. Try opening Haltech NSP again.", std::nullopt,
         text("Retry")},
        {"launch failed", as(failed), "Couldn't open Haltech NSP",
         "Haltech NSP failed to start. Try again, or create a support file if it keeps happening.",
         failed.userMessage().trimmed(), text("Retry")},
        {"already running", as(SessionLauncherError::alreadyRunning()), "Haltech NSP is already open",
         "Close the running Haltech NSP window before starting a new session.", std::nullopt, std::nullopt},
        {"stub", as(stub), "USB support unavailable in this build",
         "This build of Orvane was packaged without hardware USB support. Download the latest release from "
         "orvane.example.",
         stub.userMessage().trimmed(), std::nullopt},
        {"bridge timed out", as(timedOut), "USB connection helper didn't respond",
         "The USB helper took too long to get ready. Try opening Haltech NSP again.", timedOut.userMessage().trimmed(),
         text("Retry")},
        {"cancelled", as(SessionLauncherError::launchCancelled()), "Haltech NSP didn't open",
         "Opening Haltech NSP was cancelled.", std::nullopt, std::nullopt},
        {"other", as(std::runtime_error("\tspawn failed ")), "Couldn't open Haltech NSP",
         "Haltech NSP couldn't be started. Try opening it again.", text("spawn failed"), text("Retry")},
        {"nothing", {}, "Couldn't open Haltech NSP", "Haltech NSP couldn't be started. Try opening it again.",
         std::nullopt, text("Retry")},
    };
    for (const LaunchRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the commas inside them would split the card into several macro arguments.
        EXPECT_EQ(AppErrorMapper::fromLaunchError(row.error, kSites),
                  (AppErrorInfo{row.title, row.message, row.details, row.action}));
    }
}

TEST(AppErrorMapperUpdater, TheFirstMatchingWordChoosesTheMessage)
{
    const QString late = QStringLiteral(
        "Haltech's update server didn't answer in time. Check your internet connection and try again.");
    const QString unreachable =
        QStringLiteral("Couldn't reach Haltech's update server. Check your internet connection and try again.");
    const QString missing = QStringLiteral("The Haltech update helper is missing. Reinstall Orvane or Haltech NSP.");
    const QString generic = QStringLiteral("Couldn't check Haltech's servers for firmware and base-map updates.");
    struct Case {
        QString input;
        QString message;
        std::optional<QString> details;
    };
    // The time-out words are tested first: "socket timeout on network" also holds a word of the
    // unreachable group, yet gets the late message. Letter case is ignored, as "Request TIMED OUT"
    // shows. A text with none of the known words gets the general message, and so does a blank
    // one, which also has no details.
    const std::vector<Case> cases = {
        {"Request TIMED OUT", late, text("Request TIMED OUT")},
        {"socket timeout on network", late, text("socket timeout on network")},
        {"  device offline\n", unreachable, text("device offline")},
        {"Network unreachable", unreachable, text("Network unreachable")},
        {"unknown host", unreachable, text("unknown host")},
        {"DNS lookup failed", unreachable, text("DNS lookup failed")},
        {"updater tool missing", missing, text("updater tool missing")},
        {"exit code 3", generic, text("exit code 3")},
        {"", generic, std::nullopt},
        {" \n\t", generic, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(AppErrorMapper::fromUpdaterError(c.input),
                  (AppErrorInfo{QStringLiteral("Couldn't check Haltech updates"), c.message, c.details,
                                QStringLiteral("Try Again")}));
    }
}

TEST(AppErrorMapperSession, EachSessionEventGetsItsCard)
{
    const QString title = QStringLiteral("Haltech NSP session interrupted");
    // Takes the place of the event's own text when the runtime stopped. That text, if there is
    // one, then appears in the details alone.
    const QString runtimeMessage = QStringLiteral("Haltech NSP's Windows runtime stopped unexpectedly, so Haltech NSP "
                                                  "was closed. Open Haltech NSP again to carry on.");
    const auto event = [](bool running, std::optional<QString> message, bool runtimeStopped) {
        // The fields are filled by position, so reordering SessionStateEvent would break this line
        // or change its meaning. The fixed values stay the same in all cases, which leaves the
        // three arguments as the sole difference.
        SessionStateEvent e{running, false, std::nullopt, UpdaterServiceState::unknown, std::move(message)};
        e.runtimeStopped = runtimeStopped;
        return e;
    };
    struct Case {
        const char *name;
        SessionStateEvent event;
        std::optional<AppErrorInfo> card;
    };
    // With neither a message nor a stopped runtime there is no card. A message is shown as it came
    // and repeated trimmed in the details, so " \n" still gives a card, but without details. Retry
    // is offered once NSP has ended; while it runs the card has no button.
    const std::vector<Case> cases = {
        {"no problem", event(true, std::nullopt, false), std::nullopt},
        {"message while NSP runs", event(true, text("  Bridge stopped.\n"), false),
         AppErrorInfo{title, "  Bridge stopped.\n", text("Bridge stopped."), std::nullopt}},
        {"message as NSP ends", event(false, text("NSP exited"), false),
         AppErrorInfo{title, "NSP exited", text("NSP exited"), text("Retry")}},
        {"blank message", event(false, text(" \n"), false), AppErrorInfo{title, " \n", std::nullopt, text("Retry")}},
        {"runtime stopped", event(false, text(" The wineserver (pid 7) ended. "), true),
         AppErrorInfo{title, runtimeMessage, text("The wineserver (pid 7) ended."), text("Retry")}},
        {"runtime stopped without detail", event(false, std::nullopt, true),
         AppErrorInfo{title, runtimeMessage, std::nullopt, text("Retry")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppErrorMapper::fromSessionEvent(c.event), c.card);
    }
    // withRetry() adds the button to a finished card and must leave title, message and details as
    // they were.
    EXPECT_EQ(AppErrorMapper::withRetry(AppErrorInfo{title, "M", text("D"), std::nullopt}),
              (AppErrorInfo{title, "M", text("D"), text("Retry")}));
}

TEST(AppErrorInfoEquality, ComparesEveryFieldAndAbsenceOnlyWithAbsence)
{
    // Each unequal card below differs from this one in a single field, so a failure points at the
    // field that operator== ignores. The tests above that compare whole cards rest on that
    // operator.
    const AppErrorInfo card{"T", "M", text("D"), text("A")};
    EXPECT_EQ(card, (AppErrorInfo{"T", "M", text("D"), text("A")}));
    EXPECT_NE(card, (AppErrorInfo{"T", "M", std::nullopt, text("A")}));
    EXPECT_NE(card, (AppErrorInfo{"T", "M", text("D"), std::nullopt}));
    EXPECT_NE(card, (AppErrorInfo{"T", "M", text(""), text("A")}));
    // The message differs in letter case alone, so the comparison has to be case-sensitive.
    EXPECT_NE(card, (AppErrorInfo{"T", "m", text("D"), text("A")}));
}

} // namespace
