/*
 * Narrows the flags in order: an incomplete core ends the question, an uninstalled shim decides
 * alone, and only then do the remaining parts count.
 */
#include "Setup/SetupSnapshot.h"

bool SetupSnapshot::needsPrefixRepair() const
{
    const bool coreInstalled = prefixExists && dotNet48Ready && nspInstalled && updaterInstalled && dlvInstalled;
    if (!coreInstalled)
        return false;
    if (!shimInstalled)
        return shimFilePresent;
    return !localAuthInstalled || localSignInCheck == LocalSignInCheck::notChecked || !fontsAndDisplayReady || !dialogPolicyReady || !nativeFileDialogReady
        || !wifiShimReady;
}
