#pragma once
// The host's error model: every failure domain has its own exception type
// derived from OrvaneError. An error carries the sentence a user may read
// (userMessage, also what()) and, separately, the cause for the log.

#include <QString>
#include <QByteArray>
#include <exception>

class OrvaneError : public std::exception {
public:
    OrvaneError(QString domain, int code, QString userMessage, QString cause = {});

    const QString &domain() const noexcept { return m_domain; }
    int code() const noexcept { return m_code; }
    const QString &userMessage() const noexcept { return m_userMessage; }
    // Technical detail for log lines; empty when the message says it all.
    const QString &cause() const noexcept { return m_cause; }
    // The user message followed by the cause, for log files.
    QString logDescription() const;

    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_domain;
    int m_code;
    QString m_userMessage;
    QString m_cause;
    QByteArray m_what;
};

// A file-system operation that failed: what was done, to which path, and the
// system's reason. The code is the errno when one is known, else 0.
class FileSystemError : public OrvaneError {
public:
    FileSystemError(const QString &operation, const QString &path, int errorNumber);
    FileSystemError(const QString &operation, const QString &path, const QString &reason, int errorNumber = 0);
    const QString &path() const noexcept { return m_path; }
    static inline const QString kDomain = QStringLiteral("Orvane.FileSystem");

private:
    QString m_path;
};

// A task that stopped because it was cancelled. Callers tell it apart from a
// failure: a cancelled step goes back to pending instead of failed.
class CancelledError : public OrvaneError {
public:
    CancelledError();
    static inline const QString kDomain = QStringLiteral("Orvane.Cancelled");
};

// A caught error's sentence for the user: an OrvaneError's message, any
// other exception's what(); empty for anything else.
QString userDescription(const std::exception_ptr &error);

// A caught error's sentence for the log: an OrvaneError's message with its
// cause, any other exception's what(), else "unknown error".
QString logDescription(const std::exception_ptr &error);
