#include "Foundation/Errors.h"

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

CancelledError::CancelledError()
    : OrvaneError(kDomain, 1, QStringLiteral("The operation was cancelled."))
{
}
