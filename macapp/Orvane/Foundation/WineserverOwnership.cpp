/*
 * Decides whether the running wineserver belongs to this process by comparing a tag file with the
 * current pid. A matching tag ends the check at once; otherwise the server is stopped, unless an
 * orphan NSP depends on it, and the tag is rewritten. The tag is written last, so a stop that
 * throws leaves the old owner on record and the next check tries again.
 */
#include "Foundation/WineserverOwnership.h"

#include "Foundation/FileOperations.h"
#include "Foundation/LogStore.h"
#include "Foundation/WineRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <chrono>

namespace WineserverOwnership {

namespace {
constexpr std::chrono::milliseconds kPauseAfterKill{250};
}

QString currentOwnerTag()
{
    return QStringLiteral("app-") + QString::number(QCoreApplication::applicationPid());
}

std::optional<QString> readOwnerTag(const QString &folder)
{
    const std::optional<QString> text = readUtf8File(QDir(folder).filePath(kOwnerFileName));
    if (!text)
        return std::nullopt;
    const QString tag = text->trimmed();
    if (tag.isEmpty())
        return std::nullopt;
    return tag;
}

// The result of mkpath is not looked at: without the folder the write below fails, and that error
// is dropped too.
void writeOwnerTag(const QString &tag, const QString &folder)
{
    QDir().mkpath(folder);
    try {
        writeFileAtomically(QDir(folder).filePath(kOwnerFileName), (tag + QLatin1Char('\n')).toUtf8());
    } catch (const OrvaneError &) {
        // A lost tag only means the next launch restarts the wineserver once more.
    }
}

QCoro::Task<void> ensureOwnedByCurrentApp(EngineConfig config, WineRunner wine, std::shared_ptr<LogStore> logStore,
                                          bool hasOrphanNSP, CancellationToken cancellation)
{
    const QString current = currentOwnerTag();
    const std::optional<QString> previous = readOwnerTag(config.appSupportDirectory());
    // A missing tag never equals the current one, so an unknown owner takes the same path as a
    // foreign one. In process 4242 the file text "app-4242" plus line feed is trimmed and matches.
    if (previous == current)
        co_return;
    if (hasOrphanNSP) {
        writeOwnerTag(current, config.appSupportDirectory());
        co_return;
    }
    const QString appLog = QStringLiteral("app.log");
    if (logStore) {
        logStore->log(QStringLiteral("Resetting prefix wineserver ownership (previous=%1, current=%2) so that this "
                                     "run starts its own wineserver.")
                          .arg(previous.value_or(QStringLiteral("none")), current),
                      appLog);
    }
    co_await wine.killWineserver(appLog, cancellation);
    try {
        co_await cancellableSleep(kPauseAfterKill, cancellation);
    } catch (const CancelledError &) {
        // The server is already stopped; the tag is written all the same.
    }
    writeOwnerTag(current, config.appSupportDirectory());
}

} // namespace WineserverOwnership
