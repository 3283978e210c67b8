#pragma once
// The shell's questions and notices that stand in a window of their own
// (ShellDialogWindow.qml, drawn with the UI kit): the program's own update
// dialogs and the quit question. Each window takes one answer through its
// reply and goes with it.

#include <QCoro/QCoroTask>
#include <QColor>
#include <QObject>
#include <QVariantMap>

class QQmlEngine;
class QQuickWindow;

// The one answer of an open dialog, handed to its window as `reply`.
class ShellDialogReply : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void give(const QString &answer) { Q_EMIT given(answer); }
Q_SIGNALS:
    void given(const QString &answer);
};

namespace ShellDialog {

// One button: `role` "primary" (Return, rightmost) or "subtle".
QVariantMap button(const QString &title, const QString &role, const QString &answer);
// The window's properties: its title, the symbol in its colour, the heading,
// the message, the notes (none when empty), the buttons and what closing
// the window or Escape answers.
QVariantMap content(const QString &windowTitle, const QString &symbol, const QColor &symbolColor,
                    const QString &heading, const QString &message, const QString &notes,
                    const QVariantList &buttons, const QString &dismissAnswer);

// Shows the dialog, drawn with `engine` (which has the UI kit installed),
// in front and active; null when it cannot be made. `reply` belongs to
// `replyOwner`, not to the window, so an answer awaited through it arrives
// after the window has gone.
QQuickWindow *open(QQmlEngine &engine, QVariantMap content, QObject *replyOwner, ShellDialogReply *&reply);
// The answer `reply` is given; the reply is deleted after it.
QCoro::Task<QString> answer(ShellDialogReply *reply);

} // namespace ShellDialog
