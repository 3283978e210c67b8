#pragma once
// Makes sure the workspace's wineserver was started by the running
// application instance. A server left by an earlier instance keeps that
// instance's environment (its display among it), and a run ends at its
// termination only the server it started, so such a server is replaced. The
// owner is recorded in ".wineserver-owner" in the application-support folder
// as "app-<pid>".

#include "Foundation/Cancellation.h"
#include "Foundation/EngineConfig.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class LogStore;
class WineRunner;

namespace WineserverOwnership {

inline const QString kOwnerFileName = QStringLiteral(".wineserver-owner");

// "app-" followed by this process's id in decimal.
QString currentOwnerTag();

// The trimmed tag in `folder`/.wineserver-owner; nothing when the file is
// missing, not UTF-8 or blank.
std::optional<QString> readOwnerTag(const QString &folder);

// Writes the tag and one line feed, atomically; creates the folder first.
// Never fails: errors are dropped.
void writeOwnerTag(const QString &tag, const QString &folder);

// When another instance (or nobody known) owns the wineserver: logs, stops
// the wineserver, pauses 0.25 s and records this instance. With an orphan
// NSP known only the tag is rewritten, since stopping the server would end
// that NSP too. Never fails.
QCoro::Task<void> ensureOwnedByCurrentApp(EngineConfig config, WineRunner wine, std::shared_ptr<LogStore> logStore,
                                          bool hasOrphanNSP,
                                          CancellationToken cancellation = CancellationToken::none());

} // namespace WineserverOwnership
