#pragma once
// Turns the engines' errors into error cards in plain words, with a next
// step: one function for each place the controller shows an error. Pure
// functions of their inputs: they never fail and never log.

#include "Controller/AppErrorInfo.h"
#include "Session/SessionStateEvent.h"

#include <QString>

#include <exception>
#include <optional>

// The web sites that cards name; configuration values.
struct AppErrorSites {
    // The ECU maker's download site as the user knows it ("haltech.com").
    QString makerSiteName;
    // The application's own web site, where a fresh copy can be had.
    QString appWebSite;
};

namespace AppErrorMapper {

// A failed workspace update.
AppErrorInfo fromRepairError(const std::exception_ptr &error);

// A failed or paused setup run; `savedPartialBytes` counts the bytes of a
// resumable installer download kept on disk.
AppErrorInfo fromSetupError(const std::exception_ptr &error, std::optional<qint64> savedPartialBytes,
                            const AppErrorSites &sites);

// A failed NSP launch.
AppErrorInfo fromLaunchError(const std::exception_ptr &error, const AppErrorSites &sites);

// The ready screen's card for a failed check of the maker's data; `message`
// is the data state's error text.
AppErrorInfo fromUpdaterError(const QString &message);

// The title of every card of a session that reported a problem.
inline const QString kSessionInterruptedTitle = QStringLiteral("Haltech NSP session interrupted");

// The card of a session event that reports a problem, none for one that
// does not. The launcher's message is shown as it came; when NSP's Windows
// runtime stopped, the card says so and that NSP must be opened again, with
// the launcher's detail as its details. "Retry" is offered once NSP has
// ended.
std::optional<AppErrorInfo> fromSessionEvent(const SessionStateEvent &event);

// A session card as it stands once NSP has ended: with "Retry".
AppErrorInfo withRetry(AppErrorInfo sessionCard);

// " <size> is saved; setup will carry on from there." for more than
// 1,000,000 saved bytes, else none: the resume sentences of the setup cards
// and of a paused setup share it.
std::optional<QString> savedBytesSuffix(std::optional<qint64> savedPartialBytes);

// The error's text for the user, trimmed of white space and line breaks;
// absent when nothing is left.
std::optional<QString> trimmedDescription(const std::exception_ptr &error);

} // namespace AppErrorMapper
