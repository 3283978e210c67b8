/*
 * Picks one window from front-to-back lists by size, owner id and name, then has the window system
 * raise it. Finding and activating both try the on-screen list first, names included, and turn to
 * the full list when that gives no process. A list that cannot be read counts as no match for the
 * finder, while activation gives up without the full one.
 */
#include "Foundation/NSPWindowDetector.h"

namespace {

bool isNSPName(const QString &ownerName)
{
    const QString lowered = ownerName.toLower();
    return lowered.contains(QLatin1String("haltech nsp")) || lowered == QLatin1String("nsp");
}

} // namespace

std::optional<qint32> NSPWindowDetector::scan(const std::vector<NSPWindowEntry> &entries,
                                              std::optional<qint32> winePID, bool pidOnly,
                                              const OwnerRule &mayOwnNSP)
{
    for (const NSPWindowEntry &entry : entries) {
        // An entry with either measure unknown stays a candidate.
        if (entry.width && entry.height && (*entry.width < 120 || *entry.height < 80))
            continue;
        // The preferred process is accepted before the names are looked at and without asking the
        // owner rule.
        if (winePID && entry.ownerPID == winePID)
            return winePID;
        if (pidOnly)
            continue;
        if (!isNSPName(entry.ownerName) && !entry.windowName.toLower().contains(QLatin1String("haltech nsp")))
            continue;
        if (!mayOwnNSP)
            return entry.ownerPID;
        if (entry.ownerPID && mayOwnNSP(*entry.ownerPID))
            return entry.ownerPID;
    }
    return std::nullopt;
}

bool NSPWindowDetector::mayOwnNSP(const NSPWindowEntry &entry) const
{
    return !m_mayOwnNSP || (entry.ownerPID && m_mayOwnNSP(*entry.ownerPID));
}

std::optional<qint32> NSPWindowDetector::findNSPWindowPID(std::optional<qint32> preferredPID)
{
    if (const auto onScreen = windowList(true)) {
        if (const auto pid = scan(*onScreen, preferredPID, false, m_mayOwnNSP))
            return pid;
    }
    if (!preferredPID)
        return std::nullopt;
    const auto all = windowList(false);
    return all ? scan(*all, preferredPID, true) : std::nullopt;
}

bool NSPWindowDetector::activateNSP(std::optional<qint32> preferredPID)
{
    std::optional<qint32> pid;
    if (const auto onScreen = windowList(true))
        pid = scan(*onScreen, preferredPID, false, m_mayOwnNSP);
    const auto all = windowList(false);
    if (!all)
        return false;
    // The preferred id stands even when the scan finds nothing. The loop below has no size limit,
    // so a 100 x 50 window of that process, passed over by the scan, can still be activated.
    if (!pid && preferredPID)
        pid = scan(*all, preferredPID, true).value_or(*preferredPID);
    if (pid) {
        for (const NSPWindowEntry &entry : *all) {
            if (entry.ownerPID == pid)
                return activate(entry);
        }
    }
    for (const NSPWindowEntry &entry : *all) {
        if (isNSPName(entry.ownerName) && mayOwnNSP(entry))
            return activate(entry);
    }
    return false;
}
