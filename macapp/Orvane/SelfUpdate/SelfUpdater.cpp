/*
 * Builds a refusal whose error domain is the bundle identifier plus ".updater".
 */
#include "SelfUpdate/SelfUpdater.h"

UpdaterRefusal::UpdaterRefusal(const QString &bundleIdentifier, int code, const QString &message)
    : OrvaneError(bundleIdentifier + QStringLiteral(".updater"), code, message)
{
}
