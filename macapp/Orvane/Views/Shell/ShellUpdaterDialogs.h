#pragma once
// The self-update's dialogs as the shell draws them: one small window of the
// UI kit per question or notice (ShellDialog) (an offered update, the progress of its
// download, the up-to-date answer, an error). The versions, release notes
// and error messages in them come from outside and are shown as plain text.

#include "SelfUpdate/UpdaterDialogs.h"
#include "Views/Shell/ShellDialog.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

class QQmlEngine;
class QQuickWindow;

class ShellUpdaterDialogs final : public QObject, public UpdaterDialogs {
    Q_OBJECT
public:
    // What the offer's buttons answer: "install" is the only yes.
    static inline const QString kInstallAnswer = QStringLiteral("install");
    static inline const QString kLaterAnswer = QStringLiteral("later");
    static inline const QString kDismissAnswer = QStringLiteral("ok");
    static inline const QString kCancelAnswer = QStringLiteral("cancel");

    // The window's properties for each dialog (ShellDialog::content).
    static QVariantMap offerContent(const UpdateItem &item, const QString &currentVersion);
    static QVariantMap upToDateContent(const QString &currentVersion);
    static QVariantMap errorContent(const QString &message);
    // The download's window adds showsProgress, progress and progressText.
    static QVariantMap downloadContent(const UpdateItem &item);
    // The share of `total` received, from 0 to 1 (0 without a total).
    static double downloadFraction(qint64 received, qint64 total);
    // "12.3 MB of 25.0 MB".
    static QString downloadProgressText(qint64 received, qint64 total);

    // The dialogs are drawn with `engine`, which has the UI kit installed
    // (the shell's). Until then an offer is answered "later" and the notices
    // only go to the warning log.
    void attach(QQmlEngine *engine);

    QCoro::Task<bool> offerUpdate(UpdateItem item, QString currentVersion) override;
    // Without an engine the download runs with no window.
    std::unique_ptr<UpdateDownloadProgress> showDownloadProgress(const UpdateItem &item,
                                                                 CancellationToken cancel) override;
    void showUpToDate(const QString &currentVersion) override;
    void showUpdateError(const QString &message) override;

    // The dialog shown last while it is open; null otherwise.
    QQuickWindow *currentWindow() const;

private:
    // The dialog's window, shown; null when it cannot be made.
    QQuickWindow *open(QVariantMap content, ShellDialogReply *&reply);
    void showNotice(const QVariantMap &content);

    QPointer<QQmlEngine> m_engine;
    QPointer<QQuickWindow> m_window;
};
