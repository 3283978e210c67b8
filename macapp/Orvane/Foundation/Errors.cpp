/*
 * Builds the exceptions the host throws and turns a caught one back into text for the user or the
 * log. Each specific error passes its domain, code and finished sentence to the OrvaneError
 * constructor.
 */
#include "Foundation/Errors.h"

#include <cstring>

// The bytes for what() come from the member, since the parameter has been moved from by then; this
// relies on m_userMessage being declared before m_what.
OrvaneError::OrvaneError(QString domain, int code, QString userMessage, QString cause)
    : m_domain(std::move(domain)),
      m_code(code),
      m_userMessage(std::move(userMessage)),
      m_cause(std::move(cause)),
      m_what(m_userMessage.toUtf8())
{
}

QString OrvaneError::logDescription() const
{
    if (m_cause.isEmpty())
        return m_userMessage;
    return m_userMessage + QStringLiteral(" (") + m_cause + QStringLiteral(")");
}

FileSystemError::FileSystemError(const QString &operation, const QString &path, int errorNumber)
    : FileSystemError(operation, path, QString::fromLocal8Bit(std::strerror(errorNumber)), errorNumber)
{
}

// All three values are filled in by one arg() call, so a path containing "%3" is not itself
// substituted.
FileSystemError::FileSystemError(const QString &operation, const QString &path, const QString &reason,
                                 int errorNumber)
    : OrvaneError(kDomain, errorNumber, QStringLiteral("Could not %1 \u201c%2\u201d: %3").arg(operation, path, reason)),
      m_path(path)
{
}

CancelledError::CancelledError()
    : OrvaneError(kDomain, 1, QStringLiteral("The operation was cancelled."))
{
}

QString userDescription(const std::exception_ptr &error)
{
    if (!error)
        return {};
    try {
        // OrvaneError must be caught before its base std::exception.
        std::rethrow_exception(error);
    } catch (const OrvaneError &e) {
        return e.userMessage();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return {};
}

QString logDescription(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const OrvaneError &e) {
        return e.logDescription();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}
