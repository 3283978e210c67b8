#pragma once
// The real Orvane as a user starts it, on an X display of the test's own:
// the built program (ORVANE_PROGRAM) with this test's home and XDG folders,
// the maker's endpoints and the ECU's address on loopback, on Qt's X11
// platform. Its windows are found by title, clicked and typed into with
// xdotool, the screen is kept as a test artefact and the clipboard read with
// xclip.

#include "support/X11Probe.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <map>
#include <optional>

class DesktopProgram {
public:
    explicit DesktopProgram(QString display);
    // Kills a program still running, so a failed test leaves none behind.
    ~DesktopProgram();
    DesktopProgram(const DesktopProgram &) = delete;
    DesktopProgram &operator=(const DesktopProgram &) = delete;

    // <XDG_CONFIG_HOME>/Orvane/Orvane.conf, the program's settings file.
    static QString settingsFile();
    // <XDG_STATE_HOME>/Orvane/logs/app.log.
    static QString appLogFile();
    // Writes the settings file: the loopback endpoints and `lines`
    // ("Orvane.<key>=<value>"), in the [General] group.
    static void writeSettings(const QStringList &lines = {});

    // Starts the program with this process's environment, the display, and
    // each of `environment` set (or removed, without a value). No session
    // bus is reachable unless DBUS_SESSION_BUS_ADDRESS is given.
    void start(const QStringList &arguments = {},
               const std::map<QString, std::optional<QString>> &environment = {});
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    // The first viewable window titled `title`; none after `timeoutMs`.
    std::optional<xcb_window_t> waitForWindow(const QString &title, int timeoutMs = 30000);
    // A click of the left button at (x, y) inside `window`.
    void click(xcb_window_t window, int x, int y);
    // `keys` in xdotool's names ("Return", "Down", "ctrl+q"), sent to the
    // window after it is made active.
    void pressKeys(xcb_window_t window, const QStringList &keys);
    // What keepScreen waits for in a window: its first paint since it was
    // mapped, or new content since the test's last click or keys (a window
    // already shown that changes).
    enum class Drawn { sinceMapped, sinceLastAction };
    // The screen as <build>/test-artefacts/App/<name>.png, once each of
    // `windows` shows what the program drew in it: a window mapped but not yet
    // painted shows black, or what lay beneath it, so the whole of its area
    // must have been drawn (as `drawn` says since when) and hold still for a
    // moment. The screen is kept in any case; false when a window was not
    // drawn in time.
    bool keepScreen(const QString &name, std::initializer_list<xcb_window_t> windows = {},
                    Drawn drawn = Drawn::sinceMapped);
    // The clipboard's text as another program reads it, once something owns
    // the clipboard; none after `timeoutMs`.
    std::optional<QString> waitForClipboardText(int timeoutMs);

    // Waits for the program's end; false while it still runs after `timeoutMs`.
    bool waitForExit(int timeoutMs);
    int exitCode() const { return m_process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return m_process.exitStatus(); }
    QString standardError();

    X11Probe &x() { return m_x; }

private:
    // Runs an X client (xdotool, xclip) on the display; its standard output.
    QByteArray runClient(const QString &program, const QStringList &arguments);

    QString m_display;
    X11Probe m_x;
    QProcess m_process;
    QByteArray m_standardError;
    bool m_watchingDrawing = false;
};
