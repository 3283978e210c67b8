#pragma once
// The session launcher's failures, each with the sentence the user reads.

#include "Foundation/Errors.h"

#include <QString>

#include <optional>

class SessionLauncherError : public OrvaneError {
public:
    enum class Kind {
        missingBinary = 1,
        bridgeExitedImmediately,
        launchFailed,
        alreadyRunning,
        stubBridgeBackend,
        bridgeStartupTimedOut,
        launchCancelled,
    };

    static inline const QString kDomain = QStringLiteral("Orvane.SessionLauncher");

    // `path` is the missing file's full path; the message names its last component.
    static SessionLauncherError missingBinary(QString path);
    // `detail` is the bridge's last start-up line that was not its ready line.
    static SessionLauncherError bridgeExitedImmediately(qint32 code, std::optional<QString> detail);
    static SessionLauncherError launchFailed(QString message, QString cause = {});
    static SessionLauncherError alreadyRunning();
    static SessionLauncherError stubBridgeBackend();
    static SessionLauncherError bridgeStartupTimedOut();
    static SessionLauncherError launchCancelled();

    Kind kind() const noexcept { return m_kind; }
    // missingBinary.
    const QString &path() const noexcept { return m_path; }
    // bridgeExitedImmediately.
    qint32 exitCode() const noexcept { return m_exitCode; }
    const std::optional<QString> &detail() const noexcept { return m_detail; }
    // launchFailed.
    const QString &message() const noexcept { return m_message; }

private:
    SessionLauncherError(Kind kind, QString userMessage, QString cause = {});

    Kind m_kind;
    QString m_path;
    qint32 m_exitCode = 0;
    std::optional<QString> m_detail;
    QString m_message;
};
