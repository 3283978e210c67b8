/*
 * Builds the launcher's errors: the factories write the sentence for the user and pass it with a
 * kind to the private constructor, which gives the base class the domain and the kind's number.
 * Factories with details to keep store them in the new error afterwards, so a message is put
 * together from an argument before that argument is moved away. Details a factory does not set
 * keep their defaults, such as exit code 0 or an empty path.
 */
#include "Session/SessionLauncherError.h"

#include <QDir>
#include <QFileInfo>

namespace {

// A bridge that names one of these could not open its listening socket, which
// another try usually gets past.
bool reportsBindFailure(const QString &detail)
{
    const QString lowered = detail.toLower();
    return lowered.contains(QLatin1String("could not bind")) || lowered.contains(QLatin1String("address already in use"));
}

} // namespace

// The number follows the enum's order from 1, so launchCancelled is 7. A kind inserted in the
// middle would shift the codes of those after it.
SessionLauncherError::SessionLauncherError(Kind kind, QString userMessage, QString cause)
    : OrvaneError(kDomain, static_cast<int>(kind), std::move(userMessage), std::move(cause)), m_kind(kind)
{
}

SessionLauncherError SessionLauncherError::missingBinary(QString path)
{
    // Without cleanPath a trailing slash would leave no name: "/a/b/" gives "b" here.
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    SessionLauncherError error(Kind::missingBinary, QStringLiteral("A required app file is missing (") + name
                                                        + QStringLiteral("). Try reinstalling Orvane."));
    error.m_path = std::move(path);
    return error;
}

SessionLauncherError SessionLauncherError::bridgeExitedImmediately(qint32 code, std::optional<QString> detail)
{
    // A missing detail counts as empty text and so gets the general message. The bind message
    // leaves the code out, but exitCode() still returns it.
    const QString message = reportsBindFailure(detail.value_or(QString()))
        ? QStringLiteral("The USB helper couldn't start its connection. Try opening Haltech NSP again.")
        : QStringLiteral("The USB connection helper stopped before Haltech NSP could start (code ")
            + QString::number(code) + QStringLiteral("). Open Show Logs for details.");
    SessionLauncherError error(Kind::bridgeExitedImmediately, message);
    error.m_exitCode = code;
    error.m_detail = std::move(detail);
    return error;
}

SessionLauncherError SessionLauncherError::launchFailed(QString message, QString cause)
{
    SessionLauncherError error(Kind::launchFailed, QStringLiteral("Could not launch Haltech NSP: ") + message,
                               std::move(cause));
    error.m_message = std::move(message);
    return error;
}

SessionLauncherError SessionLauncherError::alreadyRunning()
{
    return SessionLauncherError(Kind::alreadyRunning, QStringLiteral("Haltech NSP is already running."));
}

SessionLauncherError SessionLauncherError::stubBridgeBackend()
{
    return SessionLauncherError(
        Kind::stubBridgeBackend,
        QStringLiteral("This build of Orvane was packaged without hardware USB support (backend: stub). "
                       "Please download the latest release of Orvane from its web site."));
}

SessionLauncherError SessionLauncherError::bridgeStartupTimedOut()
{
    return SessionLauncherError(Kind::bridgeStartupTimedOut,
                                QStringLiteral("The USB connection helper did not become ready in time. "
                                               "Try launching again, or open Show Logs for details."));
}

SessionLauncherError SessionLauncherError::launchCancelled()
{
    return SessionLauncherError(Kind::launchCancelled, QStringLiteral("Opening Haltech NSP was cancelled."));
}
