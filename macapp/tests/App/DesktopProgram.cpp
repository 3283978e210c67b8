/*
 * Runs one child process under a controlled environment and then works on it from outside: m_x
 * looks up windows and reads pixels, while short-lived xdotool and xclip processes give input and
 * read the clipboard. The record of drawing ties the calls together: start turns it on before the
 * program exists, click and pressKeys set a mark in it, and keepScreen asks what was drawn since
 * the window was mapped or since that mark. Waiting methods report a timeout through their result,
 * whereas a failed start or failed input throws std::runtime_error.
 */
#include "DesktopProgram.h"

#include "support/OffscreenPixels.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QRegion>

#include <stdexcept>

namespace {

// Bounds one run of xdotool or xclip, so a `--sync` wait that is never satisfied ends in an
// exception from runClient instead of hanging the test.
constexpr int kClientTimeoutMs = 20000;
// A window's first frame on a loaded machine, and how long its area must
// stay the same to count as drawn rather than still being painted.
constexpr int kDrawnTimeoutMs = 30000;
constexpr int kStillMs = 300;

// Settings every start gets: nothing of the maker's or the ECU's may be
// reached from a test.
const QStringList kLoopbackSettings = {
    QStringLiteral("Orvane.haltechDownloadHost=127.0.0.1"),
    QStringLiteral("Orvane.downloadAllowedDomains=127.0.0.1"),
    QStringLiteral("Orvane.ecuWiFiAddress=127.0.0.1"),
};

} // namespace

// m_x is built from the member, not from the parameter, which has been moved from by then;
// m_display must therefore stay declared before m_x.
DesktopProgram::DesktopProgram(QString display) : m_display(std::move(display)), m_x(m_display)
{
}

DesktopProgram::~DesktopProgram()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QString DesktopProgram::settingsFile()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Orvane/Orvane.conf");
}

QString DesktopProgram::appLogFile()
{
    return qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/Orvane/logs/app.log");
}

void DesktopProgram::writeSettings(const QStringList &lines)
{
    const QStringList all = kLoopbackSettings + lines;
    TempDir::writeFileAt(settingsFile(),
                         (QStringLiteral("[General]\n") + all.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
}

void DesktopProgram::start(const QStringList &arguments, const std::map<QString, std::optional<QString>> &environment)
{
    const QString program = qEnvironmentVariable("ORVANE_PROGRAM");
    if (program.isEmpty())
        throw std::runtime_error("ORVANE_PROGRAM names no program");
    // The order gives three layers: this process's environment, the fixed values that tie the
    // program to the test's X display, and last the caller's entries, which can therefore replace
    // or remove any of the fixed ones.
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.insert(QStringLiteral("DISPLAY"), m_display);
    variables.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    variables.remove(QStringLiteral("WAYLAND_DISPLAY"));
    variables.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/session_bus"));
    for (const auto &[name, value] : environment) {
        if (value)
            variables.insert(name, *value);
        else
            variables.remove(name);
    }
    m_process.setProcessEnvironment(variables);
    // Every window of the program is mapped after this.
    m_watchingDrawing = m_x.watchDrawing();
    // Standard output is dropped; standard error stays on its pipe, where standardError collects
    // it.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start(program, arguments);
    if (!m_process.waitForStarted(10000))
        throw std::runtime_error("the program did not start: " + m_process.errorString().toStdString());
}

std::optional<xcb_window_t> DesktopProgram::waitForWindow(const QString &title, int timeoutMs)
{
    std::optional<xcb_window_t> found;
    testsupport::waitUntil([&] {
        for (const xcb_window_t window : m_x.clientsTitled(title))
            if (m_x.isViewable(window))
                found = window;
        return found.has_value();
    }, timeoutMs);
    return found;
}

void DesktopProgram::click(xcb_window_t window, int x, int y)
{
    const QString id = QString::number(window);
    // The mark is set before any input is sent. Set afterwards, it could miss a repaint that the
    // click caused at once, and keepScreen with sinceLastAction would wait for drawing that had
    // already happened.
    m_x.markDrawing();
    runClient(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id});
    runClient(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"),
                                          id, QString::number(x), QString::number(y), QStringLiteral("click"),
                                          QStringLiteral("1")});
}

void DesktopProgram::pressKeys(xcb_window_t window, const QStringList &keys)
{
    m_x.markDrawing();
    runClient(QStringLiteral("xdotool"),
              QStringList{QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window),
                          QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("--delay"),
                          QStringLiteral("200")}
                  + keys);
}

bool DesktopProgram::keepScreen(const QString &name, std::initializer_list<xcb_window_t> windows, Drawn drawn)
{
    QImage screen;
    // What must hold still: the windows' areas, or the whole screen without
    // windows (a spinner elsewhere does not keep a window from counting).
    QList<QImage> watched;
    QElapsedTimer still;
    bool windowsDrawn = false;
    // One look at the screen, repeated until it succeeds or time runs out. The variables outside
    // the lambda carry the last areas and the stillness timer from one look to the next.
    const auto drawnAndStill = [&] {
        screen = m_x.screenImage();
        if (screen.isNull())
            return false;
        QList<QImage> areas;
        windowsDrawn = true;
        for (const xcb_window_t window : windows) {
            const std::optional<QRect> rect = m_x.screenRect(window);
            // Only the part on the screen can be judged: a window 300 wide at x 1800 on a screen
            // 1920 wide counts with its left 120 columns. One without a rectangle, or wholly
            // outside, gives a null image and counts as not drawn.
            const QRect area = rect ? rect->intersected(screen.rect()) : QRect();
            const QImage shown = area.isEmpty() ? QImage() : screen.copy(area);
            // Subtracting the drawn region must leave nothing: an 800x600 area painted down to row
            // 580 leaves a strip 20 rows high and fails. If drawing could not be watched, only a
            // non-null image and stillness are required.
            windowsDrawn = windowsDrawn && !shown.isNull()
                && (!m_watchingDrawing || QRegion(area).subtracted(m_x.drawnSince(window, drawn == Drawn::sinceLastAction)).isEmpty());
            areas.append(shown);
        }
        if (windows.size() == 0)
            areas.append(screen);
        // Any changed pixel restarts the wait for stillness. The validity check starts the timer
        // on the first look, when there is nothing yet to compare with.
        if (areas != watched || !still.isValid()) {
            watched = areas;
            still.start();
        }
        return windowsDrawn && still.elapsed() >= kStillMs;
    };
    testsupport::waitUntil(drawnAndStill, kDrawnTimeoutMs);
    testsupport::keepArtefact(screen, QStringLiteral("App"), name);
    // This is the last look's verdict on drawing alone, so a window fully drawn but still changing
    // at the timeout gives true.
    return windowsDrawn;
}

std::optional<QString> DesktopProgram::waitForClipboardText(int timeoutMs)
{
    std::optional<QString> text;
    testsupport::waitUntil([&] {
        try {
            text = QString::fromUtf8(runClient(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                                       QStringLiteral("clipboard")}));
        } catch (const std::runtime_error &) {
            // xclip fails while nothing owns the clipboard.
        }
        return text.has_value();
    }, timeoutMs);
    return text;
}

bool DesktopProgram::waitForExit(int timeoutMs)
{
    return testsupport::waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}

QString DesktopProgram::standardError()
{
    // Reading empties the process's buffer, so the pieces are gathered in m_standardError and each
    // call returns the text from the start.
    m_standardError += m_process.readAllStandardError();
    return QString::fromLocal8Bit(m_standardError);
}

QByteArray DesktopProgram::runClient(const QString &program, const QStringList &arguments)
{
    QProcess client;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.insert(QStringLiteral("DISPLAY"), m_display);
    client.setProcessEnvironment(variables);
    client.start(program, arguments);
    // A client that cannot be started also ends up here, because waitForFinished then returns
    // false.
    if (!client.waitForFinished(kClientTimeoutMs) || client.exitStatus() != QProcess::NormalExit
        || client.exitCode() != 0)
        throw std::runtime_error((program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
                                  + QString::fromLocal8Bit(client.readAllStandardError()))
                                     .toStdString());
    return client.readAllStandardOutput();
}
