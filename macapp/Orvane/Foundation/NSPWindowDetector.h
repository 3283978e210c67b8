#pragma once
// Finding NSP's main window among the desktop's windows and bringing NSP to
// the front. The rules (which window counts, which pass wins) live here; the
// window system only lists windows and activates one. The system's
// implementation is LinuxNSPWindowDetector; tests of callers use
// FakeNSPWindowDetector.

#include <QString>

#include <functional>
#include <optional>
#include <vector>

// One top-level window as the window system describes it; every field but
// the handle may be unknown.
struct NSPWindowEntry {
    quint32 window = 0;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<qint32> ownerPID;
    QString ownerName;  // the application's name; empty when unknown
    QString windowName; // the title; empty when unknown
};

class NSPWindowDetector {
public:
    // Whether a process may own NSP's window. Another NSP on the same
    // desktop (the user's own, in a prefix of its own) has windows named
    // just like the workspace's.
    using OwnerRule = std::function<bool(qint32 pid)>;

    virtual ~NSPWindowDetector() = default;

    // The process that owns NSP's window: first among the windows on screen
    // (the preferred process's own window, else one named like NSP), then,
    // with a preferred id, among all windows by owner alone, which finds a
    // minimised NSP. For the main thread.
    std::optional<qint32> findNSPWindowPID(std::optional<qint32> preferredPID);

    // Brings NSP to the front: a window of the process that the finder names
    // (or of `preferredPID` when it finds none), else the first window whose
    // application is named like NSP. True when the window system took the
    // activation.
    bool activateNSP(std::optional<qint32> preferredPID);

    // One pass over `entries` (front to back): windows smaller than 120 x 80
    // are skipped; an entry owned by `winePID` returns it; unless `pidOnly`,
    // the first entry whose owner contains "haltech nsp" or is "nsp", or
    // whose title contains "haltech nsp", returns its owner. With
    // `mayOwnNSP`, a named window counts only when its owner is known and
    // passes the rule; the others are passed over.
    static std::optional<qint32> scan(const std::vector<NSPWindowEntry> &entries,
                                      std::optional<qint32> winePID, bool pidOnly,
                                      const OwnerRule &mayOwnNSP = {});

protected:
    // Without a rule, any owner may be NSP's (the rules' own tests).
    explicit NSPWindowDetector(OwnerRule mayOwnNSP = {}) : m_mayOwnNSP(std::move(mayOwnNSP)) {}

    // The top-level windows, front to back; only those on screen when
    // `onScreenOnly`. None when the list cannot be read.
    virtual std::optional<std::vector<NSPWindowEntry>> windowList(bool onScreenOnly) = 0;
    // Raises and focuses the window; true when the window system took it.
    virtual bool activate(const NSPWindowEntry &entry) = 0;

private:
    bool mayOwnNSP(const NSPWindowEntry &entry) const;

    OwnerRule m_mayOwnNSP;
};
