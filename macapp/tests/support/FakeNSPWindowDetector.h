#pragma once
// A window system for tests: the windows it lists are set by the test, and
// every activation is recorded.

#include "Foundation/NSPWindowDetector.h"

class FakeNSPWindowDetector : public NSPWindowDetector {
public:
    // Front to back; `onScreen` false for minimised or hidden windows.
    struct Window {
        NSPWindowEntry entry;
        bool onScreen = true;
    };

    explicit FakeNSPWindowDetector(OwnerRule mayOwnNSP = {}) : NSPWindowDetector(std::move(mayOwnNSP)) {}

    std::vector<Window> windows;
    bool listReadable = true;
    bool activationTaken = true;
    std::vector<quint32> activated;

protected:
    std::optional<std::vector<NSPWindowEntry>> windowList(bool onScreenOnly) override
    {
        if (!listReadable)
            return std::nullopt;
        std::vector<NSPWindowEntry> entries;
        for (const Window &window : windows) {
            if (window.onScreen || !onScreenOnly)
                entries.push_back(window.entry);
        }
        return entries;
    }

    bool activate(const NSPWindowEntry &entry) override
    {
        activated.push_back(entry.window);
        return activationTaken;
    }
};
