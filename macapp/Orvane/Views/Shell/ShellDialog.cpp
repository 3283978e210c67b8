/*
 * Builds the property map of a dialog, loads its window with that map and carries the answer back
 * to a coroutine. The reply object joins the two ends: open() puts it among the window's
 * properties, and answer() waits for its `given` signal.
 */
#include "Views/Shell/ShellDialog.h"

#include "Views/Shell/QuickWindowLoader.h"

#include <QCoroSignal>
#include <QPointer>
#include <QQuickWindow>

namespace {

const QUrl kDialogQml(QStringLiteral("qrc:/Orvane/Shell/ShellDialogWindow.qml"));

} // namespace

namespace ShellDialog {

QVariantMap button(const QString &title, const QString &role, const QString &answer)
{
    return {{QStringLiteral("title"), title}, {QStringLiteral("role"), role}, {QStringLiteral("answer"), answer}};
}

QVariantMap content(const QString &windowTitle, const QString &symbol, const QColor &symbolColor,
                    const QString &heading, const QString &message, const QString &notes,
                    const QVariantList &buttons, const QString &dismissAnswer)
{
    return {{QStringLiteral("title"), windowTitle},
            {QStringLiteral("symbol"), symbol},
            {QStringLiteral("symbolColor"), symbolColor},
            {QStringLiteral("heading"), heading},
            {QStringLiteral("message"), message},
            {QStringLiteral("notes"), notes},
            {QStringLiteral("buttons"), buttons},
            {QStringLiteral("dismissAnswer"), dismissAnswer}};
}

QQuickWindow *open(QQmlEngine &engine, QVariantMap content, QObject *replyOwner, ShellDialogReply *&reply)
{
    reply = nullptr;
    auto *answer = new ShellDialogReply;
    // Made without a parent and before the window, because the QML takes it as an initial
    // property. If loading fails nothing owns it yet, so it is deleted here.
    content.insert(QStringLiteral("reply"), QVariant::fromValue<QObject *>(answer));
    QQuickWindow *window = loadQuickWindow(engine, kDialogQml, content);
    if (!window) {
        delete answer;
        return nullptr;
    }
    answer->setParent(replyOwner);
    // Answered once: the window goes with its first answer.
    QObject::connect(answer, &ShellDialogReply::given, window, &QObject::deleteLater);
    window->show();
    window->raise();
    window->requestActivate();
    reply = answer;
    return window;
}

QCoro::Task<QString> answer(ShellDialogReply *reply)
{
    // Guarded because the reply's owner may delete it before this coroutine resumes. deleteLater()
    // is used as the resumption may still run inside the reply's own signal.
    const QPointer<ShellDialogReply> guarded(reply);
    const QString given = co_await qCoro(reply, &ShellDialogReply::given);
    if (guarded)
        guarded->deleteLater();
    co_return given;
}

} // namespace ShellDialog
