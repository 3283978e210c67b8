/*
 * Builds the error cards by choosing a title, a plain message, optional details and an optional
 * button for a caught exception, an updater message or a session event. The setup and launch entry
 * points rethrow the stored exception to learn its type. Setup then passes downloader, transfer,
 * process and setup-domain errors to helpers in the unnamed namespace, while launch picks its card
 * in place. What they don't recognise ends in a general card after the try block. No state is kept
 * between calls, so the order of calls does not matter.
 */
#include "Controller/AppErrorMapper.h"

#include "Foundation/NumberFormatting.h"
#include "Foundation/ProcessRunner.h"
#include "Foundation/DesktopTexts.h"
#include "Session/SessionLauncherError.h"
#include "Setup/InstallerDownloader.h"
#include "Setup/InstallerExtractor.h"
#include "Setup/SetupEngine.h"

#include <QFileInfo>
#include <QNetworkReply>

namespace {

// The default button of setup cards. A card that passes std::nullopt instead has no button.
const QString kResumeSetup = QStringLiteral("Resume Setup");
// The default button of launch cards, also used by the repair and session cards.
const QString kRetry = QStringLiteral("Retry");
// Above this many saved bytes a resume sentence names the size.
constexpr qint64 kSavedBytesWorthNaming = 1'000'000;

// Makes blank text an absent value, so a card has either readable details or none: " exit 1\n"
// becomes "exit 1", while " \n" becomes std::nullopt.
std::optional<QString> nonEmpty(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Derives the details from the exception itself, so callers supply only the wording. Callers
// override the default action where running setup again would meet the same obstacle.
AppErrorInfo setupCard(QString title, QString message, const std::exception_ptr &error,
                       std::optional<QString> action = kResumeSetup)
{
    return {std::move(title), std::move(message), AppErrorMapper::trimmedDescription(error), std::move(action)};
}

// One value for each wording a failed transfer can get in fromTransferError.
enum class NetworkFailure { unreachable, timedOut, other };

// Sorts Qt's many error codes by what the user can be told about them. Codes not listed, such as a
// failed TLS handshake, count as `other` and get the general "Download interrupted" card.
NetworkFailure classify(QNetworkReply::NetworkError error)
{
    switch (error) {
    // Qt's names for no connection, a lost connection, an unknown host and a
    // refused connection.
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ConnectionRefusedError:
        return NetworkFailure::unreachable;
    // Qt ends a transfer that passed its time limit as cancelled.
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return NetworkFailure::timedOut;
    default:
        return NetworkFailure::other;
    }
}

// Both possible results begin with a space, because callers append them straight to a finished
// sentence. With 1,000,000 saved bytes, or with no count, the general sentence is used; with
// 1,000,001 the one that names the size.
QString resumeSuffix(std::optional<qint64> savedPartialBytes)
{
    return AppErrorMapper::savedBytesSuffix(savedPartialBytes)
        .value_or(QStringLiteral(" Setup will carry on from where it left off."));
}

// Takes no saved byte count, unlike fromTransferError: these messages speak of trying again or of
// a fresh copy, not of carrying on from a partial file.
AppErrorInfo fromDownloaderError(const InstallerDownloaderError &e, const std::exception_ptr &error,
                                 const AppErrorSites &sites)
{
    // The kinds are listed without a default, so a compiler that checks enum switches can point
    // out a newly added one. Until it gets its own case, such a kind would receive the card after
    // the switch.
    switch (e.kind()) {
    case InstallerDownloaderError::Kind::httpError:
        // With the site name "haltech.com" and status 503 the message reads "haltech.com returned
        // an error (HTTP 503). Try again in a moment."
        return setupCard(QStringLiteral("Couldn't download Haltech software"),
                         sites.makerSiteName + QStringLiteral(" returned an error (HTTP ") +
                             QString::number(e.httpStatus()) + QStringLiteral("). Try again in a moment."),
                         error);
    case InstallerDownloaderError::Kind::disallowedRedirect:
        return setupCard(
            QStringLiteral("Unexpected download address"),
            QStringLiteral("The Haltech download redirected to an unexpected server, so Orvane stopped it for safety."),
            error);
    case InstallerDownloaderError::Kind::signatureInvalid:
        return setupCard(QStringLiteral("Haltech signature check failed"),
                         QStringLiteral("The downloaded installer did not pass Haltech's digital signature check. "
                                        "Resume setup to download a fresh copy."),
                         error);
    case InstallerDownloaderError::Kind::downloadAddressNotConfigured:
        // Resuming cannot help before the settings are changed and Orvane has started again.
        return setupCard(QStringLiteral("Download address not configured"), e.userMessage(), error, std::nullopt);
    // An empty file and one that is not a valid installer mean the same to the user, so both leave
    // the switch for the shared "incomplete" card below.
    case InstallerDownloaderError::Kind::emptyDownload:
    case InstallerDownloaderError::Kind::invalidInstallerFile:
        break;
    }
    return setupCard(QStringLiteral("Download was incomplete"),
                     QStringLiteral("The downloaded Haltech installer file was incomplete. Resume setup to "
                                    "download a fresh copy."),
                     error);
}

AppErrorInfo fromTransferError(const DownloadTransferError &e, const std::exception_ptr &error,
                               std::optional<qint64> savedPartialBytes, const AppErrorSites &sites)
{
    // Worked out before the switch because all three cards end with it, including the one after
    // the switch.
    const QString suffix = resumeSuffix(savedPartialBytes);
    switch (classify(e.networkError())) {
    case NetworkFailure::unreachable:
        return setupCard(QStringLiteral("Couldn't reach ") + sites.makerSiteName,
                         DesktopTexts::kConnectionLostDuringDownload + suffix, error);
    case NetworkFailure::timedOut:
        return setupCard(QStringLiteral("Download timed out"),
                         sites.makerSiteName + QStringLiteral(" stopped responding during the download.") + suffix,
                         error);
    case NetworkFailure::other:
        break;
    }
    return setupCard(QStringLiteral("Download interrupted"),
                     QStringLiteral("The Haltech installer download could not finish.") + suffix, error);
}

// Looks at the kind of failure first. A program that failed to start or ran too long is named by
// its executable; one that ran and returned a failure code is told apart by its command text
// instead.
AppErrorInfo fromProcessError(const ProcessRunnerError &e, const std::exception_ptr &error)
{
    switch (e.kind()) {
    case ProcessRunnerError::Kind::launchFailed:
        // Reduces the path to its last component before asking for the label, so
        // "/opt/tools/bin/wine" is looked up as "wine". The label opens the sentence and the
        // shared text completes it.
        return setupCard(QStringLiteral("Couldn't start setup tool"),
                         SetupEngine::friendlyExecutableLabel(QFileInfo(e.executable()).fileName()) +
                             DesktopTexts::kCouldNotStartOnThisComputer,
                         error);
    case ProcessRunnerError::Kind::timedOut:
        return setupCard(QStringLiteral("Setup step timed out"),
                         SetupEngine::friendlyExecutableLabel(e.executable()) +
                             QStringLiteral(" took longer than expected and was stopped."),
                         error);
    // Leaves the switch to go on with the command text, which decides between the three cards
    // below.
    case ProcessRunnerError::Kind::nonZeroExit:
        break;
    }
    // Lower case makes the searches below ignore the case of the command. They run in order, so a
    // command that holds both "dotnet48" and "msiexec" gets the .NET card.
    const QString command = e.command().toLower();
    if (command.contains(QStringLiteral("dotnet48")))
        return setupCard(QStringLiteral("Couldn't install .NET Framework 4.8"),
                         QStringLiteral("The .NET Framework installer did not finish cleanly. Resume setup to try that "
                                        "step again."),
                         error);
    if (command.contains(QStringLiteral("msiexec")))
        return setupCard(QStringLiteral("Couldn't install Haltech software"),
                         QStringLiteral("One of Haltech's installers stopped before finishing. Resume setup to try "
                                        "again."),
                         error);
    return setupCard(QStringLiteral("Setup step didn't finish"),
                     QStringLiteral("A setup step stopped unexpectedly. Resume setup to try again from where it left "
                                    "off."),
                     error);
}

// The rows of the domain "Orvane.Setup" by code; none for the other codes.
std::optional<AppErrorInfo> fromSetupDomain(const OrvaneError &e, const std::exception_ptr &error,
                                            const AppErrorSites &sites)
{
    // Codes have a meaning only within their domain. Without this check, code 1 of another domain
    // would be shown as missing application files.
    if (e.domain() != SetupError::kDomain)
        return std::nullopt;
    switch (e.code()) {
    case 109:
        return setupCard(QStringLiteral("Couldn't configure display and fonts"),
                         QStringLiteral("Orvane couldn't finish applying display and font settings for Haltech NSP."),
                         error);
    case 106:
        return setupCard(QStringLiteral("Couldn't configure Haltech updater sign-in"),
                         QStringLiteral("Orvane couldn't finish configuring local sign-in for Haltech updates."),
                         error);
    case 1:
        // Has no button, because the message asks for a reinstall and resuming would not bring the
        // files back.
        return setupCard(QStringLiteral("Missing application files"),
                         QStringLiteral("Orvane is missing required files. Reinstall Orvane from ") +
                             sites.appWebSite + QLatin1Char('.'),
                         error, std::nullopt);
    default:
        // An empty result is not a failure here: fromSetupError takes it as the sign to use its
        // general card.
        return std::nullopt;
    }
}

// Takes finished details rather than the exception, unlike setupCard, because some launch cards
// show the launcher's own detail and others show none.
AppErrorInfo launchCard(QString title, QString message, std::optional<QString> details,
                        std::optional<QString> action = kRetry)
{
    return {std::move(title), std::move(message), std::move(details), std::move(action)};
}

} // namespace

namespace AppErrorMapper {

std::optional<QString> trimmedDescription(const std::exception_ptr &error)
{
    return nonEmpty(userDescription(error));
}

std::optional<QString> savedBytesSuffix(std::optional<qint64> savedPartialBytes)
{
    // The comparison includes the limit, so exactly 1,000,000 bytes give no sentence, and neither
    // does zero.
    if (!savedPartialBytes || *savedPartialBytes <= kSavedBytesWorthNaming)
        return std::nullopt;
    return QLatin1Char(' ') + formatFileSizeMBGB(*savedPartialBytes) +
           QStringLiteral(" is saved; setup will carry on from there.");
}

// Does not look at the type of the error: title, message and button are fixed, and just the
// details vary.
AppErrorInfo fromRepairError(const std::exception_ptr &error)
{
    return {QStringLiteral("Couldn't update Haltech NSP settings"),
            DesktopTexts::kDisplayRepairFailed,
            trimmedDescription(error), kRetry};
}

// The first matching handler wins, so the handler for OrvaneError must stay behind the more
// specific ones. Placed earlier, it would also catch any of those types that derive from it, and
// their own cards would be lost.
AppErrorInfo fromSetupError(const std::exception_ptr &error, std::optional<qint64> savedPartialBytes,
                            const AppErrorSites &sites)
{
    // std::rethrow_exception must not be given a null pointer. A null error therefore skips the
    // type tests and gets the general card.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const SetupDiskSpaceError &e) {
            return setupCard(QStringLiteral("Not enough free disk space"), e.userMessage(), error);
        } catch (const InstallerDownloaderError &e) {
            return fromDownloaderError(e, error, sites);
        } catch (const InstallerExtractorError &) {
            return setupCard(QStringLiteral("Couldn't unpack Haltech installer"),
                             QStringLiteral("Haltech may have changed its installer format. Check for an Orvane "
                                            "update or try again."),
                             error);
        } catch (const DownloadTransferError &e) {
            return fromTransferError(e, error, savedPartialBytes, sites);
        } catch (const ProcessRunnerError &e) {
            return fromProcessError(e, error);
        } catch (const OrvaneError &e) {
            // A code without a row falls out of the try block and reaches the general card below.
            if (std::optional<AppErrorInfo> card = fromSetupDomain(e, error, sites))
                return *card;
        } catch (...) {
        }
    }
    // Reached with a null error, an exception of an unlisted type, or an OrvaneError that has no
    // row of its own. The message is then worded by the setup engine from the error and the site
    // name.
    return setupCard(QStringLiteral("Setup paused"), SetupEngine::plainEnglishError(error, sites.makerSiteName),
                     error);
}

AppErrorInfo fromLaunchError(const std::exception_ptr &error, const AppErrorSites &sites)
{
    // Computed once, ahead of the type tests, because several launch cards and the general card at
    // the end share it.
    const std::optional<QString> details = trimmedDescription(error);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const SessionLauncherError &e) {
            switch (e.kind()) {
            case SessionLauncherError::Kind::missingBinary:
                // Replaces the default "Retry", since another attempt would miss the same file.
                return launchCard(QStringLiteral("Missing application files"),
                                  QStringLiteral("A required file is missing. Reinstall Orvane or Haltech NSP to fix "
                                                 "this."),
                                  details, QStringLiteral("Reinstall Haltech NSP\u2026"));
            case SessionLauncherError::Kind::bridgeExitedImmediately:
                // The detail carried by the error takes precedence over its general description.
                // This holds even when that detail is blank: the card then has no details and does
                // not fall back to the description.
                return launchCard(QStringLiteral("Couldn't start USB connection helper"),
                                  QStringLiteral("The USB helper stopped before Haltech NSP could open. Try opening "
                                                 "Haltech NSP again."),
                                  e.detail() ? nonEmpty(*e.detail()) : details);
            case SessionLauncherError::Kind::launchFailed:
                return launchCard(QStringLiteral("Couldn't open Haltech NSP"),
                                  QStringLiteral("Haltech NSP failed to start. Try again, or create a support file if "
                                                 "it keeps happening."),
                                  details);
            case SessionLauncherError::Kind::alreadyRunning:
                // Both arguments are passed as absent on purpose, since leaving out the last would
                // bring back "Retry", which would meet the same open window.
                return launchCard(QStringLiteral("Haltech NSP is already open"),
                                  QStringLiteral("Close the running Haltech NSP window before starting a new session."),
                                  std::nullopt, std::nullopt);
            case SessionLauncherError::Kind::stubBridgeBackend:
                // Offers no button, because another attempt with the same build would end the same
                // way.
                return launchCard(QStringLiteral("USB support unavailable in this build"),
                                  QStringLiteral("This build of Orvane was packaged without hardware USB support. "
                                                 "Download the latest release from ") +
                                      sites.appWebSite + QLatin1Char('.'),
                                  details, std::nullopt);
            case SessionLauncherError::Kind::bridgeStartupTimedOut:
                return launchCard(QStringLiteral("USB connection helper didn't respond"),
                                  QStringLiteral("The USB helper took too long to get ready. Try opening Haltech NSP "
                                                 "again."),
                                  details);
            case SessionLauncherError::Kind::launchCancelled:
                // A cancelled launch is an outcome rather than a fault, so the card has neither
                // details nor a button.
                return launchCard(QStringLiteral("Haltech NSP didn't open"),
                                  QStringLiteral("Opening Haltech NSP was cancelled."), std::nullopt, std::nullopt);
            }
        } catch (...) {
        }
    }
    // Serves a null error and exceptions other than SessionLauncherError.
    return launchCard(QStringLiteral("Couldn't open Haltech NSP"),
                      QStringLiteral("Haltech NSP couldn't be started. Try opening it again."), details);
}

// Only text arrives here, so the cause is inferred from words in it. The groups are tried in order
// and the first match decides: "Network timeout" matches both of the first two groups and gets the
// message about a server that didn't answer in time.
AppErrorInfo fromUpdaterError(const QString &message)
{
    const QString trimmed = message.trimmed();
    const QString lower = trimmed.toLower();
    // Matches parts of words as well, so "host" is also found in "hostname". The words passed in
    // must be lower case, because the text they are compared with is.
    const auto mentions = [&lower](std::initializer_list<const char *> words) {
        for (const char *word : words)
            if (lower.contains(QLatin1String(word)))
                return true;
        return false;
    };
    QString text;
    if (mentions({"timeout", "timed out"}))
        text = QStringLiteral("Haltech's update server didn't answer in time. Check your internet connection and try "
                              "again.");
    else if (mentions({"offline", "network", "host", "dns"}))
        text = QStringLiteral("Couldn't reach Haltech's update server. Check your internet connection and try again.");
    else if (mentions({"missing"}))
        text = QStringLiteral("The Haltech update helper is missing. Reinstall Orvane or Haltech NSP.");
    else
        text = QStringLiteral("Couldn't check Haltech's servers for firmware and base-map updates.");
    // The details come from the trimmed text, not from the lower-case copy, so they keep their
    // original spelling.
    return {QStringLiteral("Couldn't check Haltech updates"), text, nonEmpty(trimmed), QStringLiteral("Try Again")};
}

// A stopped runtime is checked before the message, so it produces a card even when the event
// carries no error message. Otherwise the message alone decides whether there is a card.
std::optional<AppErrorInfo> fromSessionEvent(const SessionStateEvent &event)
{
    // While NSP still runs the card has no button; withRetry can add it to the same card later.
    const std::optional<QString> retry = event.isNSPRunning ? std::nullopt : std::optional<QString>(kRetry);
    if (event.runtimeStopped)
        return AppErrorInfo{kSessionInterruptedTitle,
                            QStringLiteral("Haltech NSP's Windows runtime stopped unexpectedly, so Haltech NSP was "
                                           "closed. Open Haltech NSP again to carry on."),
                            event.errorMessage ? nonEmpty(*event.errorMessage) : std::nullopt, retry};
    if (!event.errorMessage)
        return std::nullopt;
    // The launcher's text is used twice: unchanged as the message, and trimmed as the details,
    // where blank text becomes absent.
    return AppErrorInfo{kSessionInterruptedTitle, *event.errorMessage, nonEmpty(*event.errorMessage), retry};
}

// Works on its own copy of the card and replaces whatever action it had, so applying it twice
// gives the same result as once.
AppErrorInfo withRetry(AppErrorInfo sessionCard)
{
    sessionCard.primaryActionTitle = kRetry;
    return sessionCard;
}

} // namespace AppErrorMapper
