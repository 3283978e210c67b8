#pragma once
// Network changes that touch no real network: the program runs itself again
// inside a private user and network namespace (`unshare -rn`), where it may
// add and remove addresses on that namespace's own loopback interface
// through rtnetlink. Used by the inspector's tests and the Wi-Fi benchmark.

#include <QString>
#include <QStringList>

#include <optional>

namespace privatenetns {

// True in the copy of the program that runs inside the namespace.
bool inside();

// Why the machine cannot make the namespace (no unshare, user namespaces
// refused), or none when it can.
std::optional<QString> unavailableReason();

struct Run {
    int exitCode = -1;
    QString output; // standard output and error, merged
};

// Runs this program again with `arguments` inside a fresh namespace and
// waits for it (at most `timeoutMs`).
Run runSelfInside(const QStringList &arguments, int timeoutMs);

// Adds or removes the IPv4 address `address`/`prefixLength` on the
// namespace's loopback interface and waits for the kernel's answer. Refuses
// (false) outside the namespace, so nothing on the real machine changes.
bool addLoopbackAddress(const QString &address, int prefixLength);
bool removeLoopbackAddress(const QString &address, int prefixLength);

} // namespace privatenetns
