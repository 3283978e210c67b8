/*
 * Builds a self-update error whose code is its kind's number.
 */
#include "SelfUpdate/SelfUpdateError.h"

SelfUpdateError::SelfUpdateError(Kind kind, const QString &userMessage, const QString &cause)
    : OrvaneError(kDomain, static_cast<int>(kind), userMessage, cause)
    , m_kind(kind)
{
}
