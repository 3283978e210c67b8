#pragma once
// The shell's QML engine, with the UI kit's and the screens' types. The
// entry makes it before the controller and has Qt's loader thread compile
// the main window and the first screen while this thread builds the rest;
// the windows made later find their QML compiled instead of waiting for it.

#include <QQmlEngine>
#include <QUrl>

#include <memory>
#include <vector>

class QQmlComponent;

class ShellEngine {
public:
    ShellEngine();
    ~ShellEngine();
    ShellEngine(const ShellEngine &) = delete;
    ShellEngine &operator=(const ShellEngine &) = delete;

    QQmlEngine &engine() { return m_engine; }

    // Starts compiling `source` and the QML it imports on the loader thread,
    // once per source; a later load of it waits for that work rather than
    // starting it again.
    void preload(const QUrl &source);

    // Makes the calls Qt's loader thread waits to make on this thread: each
    // QML plugin's set-up on the engine. Without them a preload stops at
    // the next plugin until this thread is free; the entry calls this
    // between the steps it takes meanwhile.
    static void serveLoader();

    // The QML file of the shell (the module "Orvane.Shell") named `file`.
    static QUrl shellFile(const QString &file);
    static QUrl mainWindowSource() { return shellFile(QStringLiteral("MainWindow.qml")); }

private:
    QQmlEngine m_engine;
    // Kept so the compiled units stay in the engine's cache until used.
    std::vector<std::unique_ptr<QQmlComponent>> m_preloaded;
};
