#include "Platform/LinuxFileRevealer.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");

// The desktop's default handler for a folder. Qt's launcher comes first
// (xdg-open, the desktop's own opener, or else a web browser); it finds none
// on a desktop without xdg-utils whose session it cannot name (openbox, for
// one), and GLib's `gio open`, which picks the file manager the user chose,
// is then the handler left.
bool openWithDesktopHandler(const QUrl &folder)
{
    if (QDesktopServices::openUrl(folder))
        return true;
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (!gio.isEmpty()
        && QProcess::startDetached(gio, {QStringLiteral("open"), folder.toString(QUrl::FullyEncoded)}))
        return true;
    qWarning().noquote() << "Orvane: nothing on this desktop opens a folder (no file manager on the session bus,"
                         << "no xdg-open, no gio):" << folder.toLocalFile();
    return false;
}

} // namespace

std::shared_ptr<FileRevealer> LinuxFileRevealer::system()
{
    static const std::shared_ptr<FileRevealer> instance =
        std::make_shared<LinuxFileRevealer>(QDBusConnection::sessionBus());
    return instance;
}

LinuxFileRevealer::LinuxFileRevealer(QDBusConnection bus, std::function<bool(const QUrl &)> openUrl)
    : m_bus(std::move(bus)), m_openUrl(std::move(openUrl))
{
    if (!m_openUrl)
        m_openUrl = openWithDesktopHandler;
}

void LinuxFileRevealer::openFolder(const QString &folder)
{
    ask(QStringLiteral("ShowFolders"), folder, folder);
}

void LinuxFileRevealer::revealItem(const QString &path)
{
    ask(QStringLiteral("ShowItems"), path, QFileInfo(path).absolutePath());
}

void LinuxFileRevealer::ask(const QString &method, const QString &path, const QString &fallbackFolder)
{
    const QUrl fallback = QUrl::fromLocalFile(fallbackFolder);
    if (!m_bus.isConnected()) {
        m_openUrl(fallback);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, method);
    // No start-up notification id: the file manager raises its own window.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // Asynchronous, so a file manager that is slow to start never holds up
    // the main thread; the fallback runs only when the call fails.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, fallback](QDBusPendingCallWatcher *done) {
        if (done->isError())
            m_openUrl(fallback);
        done->deleteLater();
    });
}
