/*
 * Shows the update offer, the download's progress and the closing notices as dialog windows. Each
 * goes from a content builder through open(), which needs the engine given to attach() beforehand.
 * Without a window nothing fails outright: an offer counts as declined, a download gets a progress
 * object that shows nothing, and a notice is dropped after a logged warning. Answers come back as
 * the strings the builders put on the buttons.
 */
#include "Views/Shell/ShellUpdaterDialogs.h"

#include "Foundation/NumberFormatting.h"
#include "Views/BrandTheme.h"

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include <algorithm>

namespace {

using ShellDialog::button;

// The title of every update dialog's window.
const QString kWindowTitle = QStringLiteral("Software Update");

// Fixes the window title and otherwise forwards to the function of the same name in ShellDialog.
QVariantMap content(const QString &symbol, const QColor &symbolColor, const QString &heading, const QString &message,
                    const QString &notes, const QVariantList &buttons, const QString &dismissAnswer)
{
    return ShellDialog::content(kWindowTitle, symbol, symbolColor, heading, message, notes, buttons, dismissAnswer);
}

// The open download window, fed with the bytes received; it goes with this.
class ShellDownloadProgress final : public UpdateDownloadProgress {
public:
    ShellDownloadProgress(QQuickWindow *window, ShellDialogReply *reply, qint64 total)
        : m_window(window)
        , m_reply(reply)
        , m_total(total)
    {
    }
    // Ends the progress display however the download ended. Hiding takes the window off the screen
    // at once, since deleteLater() waits for the event loop. Either pointer may already be null,
    // as the window goes by itself after an answer.
    ~ShellDownloadProgress() override
    {
        // Later: the download may end inside the reply's own Cancel signal.
        if (m_reply)
            m_reply->deleteLater();
        if (m_window) {
            m_window->hide();
            m_window->deleteLater();
        }
    }
    void setReceived(qint64 received) override
    {
        // Cancelling deletes the window while the download may still report bytes, so late reports
        // are ignored.
        if (!m_window)
            return;
        m_window->setProperty("progress", ShellUpdaterDialogs::downloadFraction(received, m_total));
        m_window->setProperty("progressText", ShellUpdaterDialogs::downloadProgressText(received, m_total));
    }

private:
    QPointer<QQuickWindow> m_window;
    QPointer<ShellDialogReply> m_reply;
    qint64 m_total;
};

} // namespace

// Closing the window gives the same answer as Not Now, so only a press of Install Update starts an
// installation.
QVariantMap ShellUpdaterDialogs::offerContent(const UpdateItem &item, const QString &currentVersion)
{
    return content(QStringLiteral("arrow.down.circle.fill"), BrandColor::accent(),
                   QStringLiteral("Orvane %1 is available.").arg(item.displayVersion),
                   QStringLiteral("You have %1. Install the new version now?").arg(currentVersion), item.releaseNotes,
                   {button(QStringLiteral("Not Now"), QStringLiteral("subtle"), kLaterAnswer),
                    button(QStringLiteral("Install Update"), QStringLiteral("primary"), kInstallAnswer)},
                   kLaterAnswer);
}

QVariantMap ShellUpdaterDialogs::upToDateContent(const QString &currentVersion)
{
    return content(QStringLiteral("checkmark.circle.fill"), BrandColor::positive(), QStringLiteral("You're up to date"),
                   QStringLiteral("Orvane %1 is the newest version.").arg(currentVersion), QString(),
                   {button(QStringLiteral("OK"), QStringLiteral("primary"), kDismissAnswer)}, kDismissAnswer);
}

QVariantMap ShellUpdaterDialogs::errorContent(const QString &message)
{
    return content(QStringLiteral("exclamationmark.triangle.fill"), BrandColor::warning(), QStringLiteral("Update failed"),
                   message, QString(), {button(QStringLiteral("OK"), QStringLiteral("primary"), kDismissAnswer)},
                   kDismissAnswer);
}

// The progress properties are added to the common ones here. Their names must match those
// setReceived() writes later, which replace these starting values.
QVariantMap ShellUpdaterDialogs::downloadContent(const UpdateItem &item)
{
    QVariantMap properties =
        content(QStringLiteral("arrow.down.circle.fill"), BrandColor::accent(),
                QStringLiteral("Downloading Orvane %1\u2026").arg(item.displayVersion), QString(), QString(),
                {button(QStringLiteral("Cancel"), QStringLiteral("subtle"), kCancelAnswer)}, kCancelAnswer);
    properties.insert(QStringLiteral("showsProgress"), true);
    properties.insert(QStringLiteral("progress"), 0.0);
    properties.insert(QStringLiteral("progressText"), downloadProgressText(0, item.archiveLength));
    return properties;
}

// 30 of 120 bytes gives 0.25, and 130 of 120 is held at 1. A total of zero or less gives 0, which
// also avoids the division.
double ShellUpdaterDialogs::downloadFraction(qint64 received, qint64 total)
{
    if (total <= 0)
        return 0;
    return std::clamp(double(received) / double(total), 0.0, 1.0);
}

QString ShellUpdaterDialogs::downloadProgressText(qint64 received, qint64 total)
{
    // Caps the received count at the total, so 130 of 120 bytes reads as 120 of 120.
    return formatFileSizeMBGB(std::min(received, total)) + QStringLiteral(" of ") + formatFileSizeMBGB(total);
}

QQuickWindow *ShellUpdaterDialogs::currentWindow() const
{
    return m_window;
}

void ShellUpdaterDialogs::attach(QQmlEngine *engine)
{
    m_engine = engine;
}

QQuickWindow *ShellUpdaterDialogs::open(QVariantMap properties, ShellDialogReply *&reply)
{
    reply = nullptr;
    if (!m_engine) {
        qWarning("Orvane: no window for the update dialog \"%s\"",
                 qPrintable(properties.value(QStringLiteral("heading")).toString()));
        return nullptr;
    }
    // The reply is owned by this object, so it outlives the window. m_window follows the latest
    // attempt: it becomes null when loading fails, and a newer dialog replaces an older one here
    // without closing it.
    QQuickWindow *window = ShellDialog::open(*m_engine, std::move(properties), this, reply);
    m_window = window;
    return window;
}

// The parameters are taken by value because the coroutine goes on after its caller's references
// may have ended.
QCoro::Task<bool> ShellUpdaterDialogs::offerUpdate(UpdateItem item, QString currentVersion)
{
    ShellDialogReply *reply = nullptr;
    if (!open(offerContent(item, currentVersion), reply))
        co_return false;
    // A QCoro task runs at once up to its first suspension, so the wait for `given` is in place
    // before this coroutine suspends. answer() also disposes of the reply.
    QCoro::Task<QString> answering = ShellDialog::answer(reply);
    const QString answer = co_await std::move(answering);
    co_return answer == kInstallAnswer;
}

// Returns an object even when no window could be made, so the caller needs no null check. Nothing
// awaits this reply: its signal triggers the cancel token, and the returned object deletes it. The
// lambda is mutable because it calls cancel() on its own captured copy.
std::unique_ptr<UpdateDownloadProgress> ShellUpdaterDialogs::showDownloadProgress(const UpdateItem &item,
                                                                                  CancellationToken cancel)
{
    ShellDialogReply *reply = nullptr;
    QQuickWindow *window = open(downloadContent(item), reply);
    // Every way out of the window (Cancel, Escape, closing it) cancels.
    if (reply)
        connect(reply, &ShellDialogReply::given, reply, [cancel]() mutable { cancel.cancel(); });
    return std::make_unique<ShellDownloadProgress>(window, reply, item.archiveLength);
}

void ShellUpdaterDialogs::showUpToDate(const QString &currentVersion)
{
    showNotice(upToDateContent(currentVersion));
}

void ShellUpdaterDialogs::showUpdateError(const QString &message)
{
    showNotice(errorContent(message));
}

// Nobody waits for a notice's answer, so the reply deletes itself once given. The window goes
// through the connection made in ShellDialog::open().
void ShellUpdaterDialogs::showNotice(const QVariantMap &content)
{
    ShellDialogReply *reply = nullptr;
    if (open(content, reply))
        connect(reply, &ShellDialogReply::given, reply, &QObject::deleteLater);
}
