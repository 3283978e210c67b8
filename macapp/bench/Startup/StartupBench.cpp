// Measures, and prints: from the start of the process to the main window's
// first frame (QT_QPA_PLATFORM=offscreen), Orvane against two programs of
// Qt alone, rounds alternating, medians. The fair anchor
// (bench_startup_controls) is a window built like Orvane's with stock
// parts: QApplication, Qt Quick Controls, Layouts, a menu bar of the same
// menus, items, titles and shortcuts, and the texts of Orvane's first
// screen, in the shipped fonts (goal: Orvane at most 1.15 times it). The
// bare window (bench_startup_reference) loads no Controls, Layouts, menu bar
// or QApplication and shows two lines; its ratio is printed for comparison.
// Orvane's own first frame stays under 1 s.
//
// Orvane runs from the build in a home and XDG folders of its own, its
// settings pointing every endpoint at 127.0.0.1 and the background update
// work off. Each program writes the monotonic clock's time of its first frame
// to the file named by ORVANE_FIRST_FRAME_FILE and quits; the time counts
// from just before the bench starts the process.
#include "Views/Shell/ShellRules.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultRounds = 7;
constexpr int kRunTimeoutMs = 30000;
constexpr double kGoalAnchorRatio = 1.15;
constexpr double kGoalOrvaneMs = 1000;

// Loopback for every address Orvane could reach; no update work at start.
constexpr char kSettings[] = "[General]\n"
                             "Orvane.haltechDownloadHost=127.0.0.1\n"
                             "Orvane.downloadAllowedDomains=127.0.0.1\n"
                             "Orvane.ecuWiFiAddress=127.0.0.1\n"
                             "Orvane.keepHaltechUpdatesReady=false\n"
                             "Orvane.selfUpdate.automaticChecks=false\n"
                             "Orvane.selfUpdate.automaticDownloads=false\n";

struct Program {
    const char *name;
    QString path;
    QStringList arguments;
    std::vector<double> ms;
};

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// A QML string literal of `text`.
QString quoted(const QString &text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// The fair anchor's window: Orvane's menu bar as it stands at start (the
// same menus, items, separators, titles and shortcuts, hidden items
// included), in stock controls, above a column of stock controls.
QString controlsWindowQml()
{
    QString menus;
    for (const MenuState &menu : ShellRules::menuBar(ShellControllerState{})) {
        menus += QStringLiteral("        Menu {\n            title: %1\n").arg(quoted(menu.title));
        for (const MenuItemState &item : menu.items) {
            if (item.id.isEmpty()) {
                menus += QStringLiteral("            MenuSeparator {}\n");
                continue;
            }
            menus += QStringLiteral("            MenuItem { visible: %1; height: visible ? implicitHeight : 0; "
                                    "action: Action { text: %2; shortcut: %3; enabled: %4 } }\n")
                         .arg(item.visible ? QStringLiteral("true") : QStringLiteral("false"), quoted(item.title),
                              quoted(item.shortcut), item.enabled ? QStringLiteral("true") : QStringLiteral("false"));
        }
        menus += QStringLiteral("        }\n");
    }
    return QStringLiteral(R"qml(import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    width: 540
    height: 680 + menuBar.implicitHeight
    visible: true
    title: "Orvane"
    color: "#101216"
    // A dark look, as Orvane's.
    palette.window: "#101216"
    palette.windowText: "white"
    palette.text: "white"
    palette.buttonText: "white"
    palette.base: "#212328"
    palette.button: "#212328"
    palette.light: "#2a2d33"
    palette.midlight: "#24272c"
    palette.mid: "#3a3e45"
    palette.dark: "#101216"
    palette.highlight: "#2ec4f0"

    menuBar: MenuBar {
%1    }

    // The texts of Orvane's first screen, in stock controls.
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 22
        spacing: 16
        ColumnLayout {
            spacing: 2
            Label { text: "Orvane"; font.pointSize: 17; font.weight: Font.DemiBold }
            Label { text: "by CVN"; font.pointSize: 10; opacity: 0.6 }
        }
        Label {
            text: "Set up Haltech NSP on your computer. About 15 minutes. Keep your computer plugged in."
            font.pointSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            ColumnLayout {
                width: scroll.availableWidth
                spacing: 14
                Pane {
                    Layout.fillWidth: true
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 8
                        Label { text: "What setup does"; font.pointSize: 12; font.weight: Font.Bold }
                        Label {
                            text: "Orvane downloads Haltech's official NSP installer from haltech.com, checks Haltech's signature, and installs it in a private space on this computer."
                            font.pointSize: 12
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Label {
                            text: "Downloads about 4 GB in total: 630 MB now, then about 3.3 GB of Haltech firmware and base maps in the background. Needs 10 GB free. Keep your computer plugged in; it stays awake until setup is done."
                            font.pointSize: 9
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
                Frame {
                    Layout.fillWidth: true
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 6
                        Repeater {
                            model: ["Download Haltech software (630 MB)", "Install Haltech NSP and Datalog Viewer",
                                    "Get it ready for your computer"]
                            delegate: RowLayout {
                                required property string modelData
                                spacing: 12
                                BusyIndicator { running: false; implicitWidth: 16; implicitHeight: 16 }
                                Label { text: modelData; font.pointSize: 12; Layout.fillWidth: true }
                            }
                        }
                    }
                }
                Label { text: "Show details"; font.pointSize: 9 }
            }
        }
        Button { text: "Download and Set Up"; font.pointSize: 12; font.weight: Font.DemiBold; Layout.fillWidth: true }
        RowLayout {
            spacing: 16
            Label { text: "Show Logs"; font.pointSize: 9 }
            Label { text: "Create Support File…"; font.pointSize: 9 }
            Label { text: "About"; font.pointSize: 9 }
        }
    }
}
)qml")
        .arg(menus);
}

// The folders and environment every program runs in.
QProcessEnvironment privateEnvironment(const QString &root)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const struct {
        const char *variable;
        const char *folder;
    } folders[] = {{"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                   {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"},   {"XDG_RUNTIME_DIR", "runtime"},
                   {"TMPDIR", "tmp"}};
    for (const auto &f : folders) {
        const QString path = root + QLatin1Char('/') + QLatin1String(f.folder);
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QLatin1String(f.variable), path);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ORVANE_FIRST_FRAME_FILE"), root + QStringLiteral("/first-frame"));
    return environment;
}

// Milliseconds from the process's start to its first frame; none when it
// reported no frame.
std::optional<double> firstFrameMs(const QString &program, const QStringList &arguments,
                                   const QProcessEnvironment &environment)
{
    const QString report = environment.value(QStringLiteral("ORVANE_FIRST_FRAME_FILE"));
    QFile::remove(report);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    const Clock::time_point start = Clock::now();
    process.start(program, arguments);
    if (!process.waitForFinished(kRunTimeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        std::fprintf(stderr, "%s did not quit after its first frame:\n%s", qPrintable(program),
                     process.readAllStandardError().constData());
        return std::nullopt;
    }
    QFile file(report);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s reported no first frame (exit status %d):\n%s", qPrintable(program),
                     process.exitCode(), process.readAllStandardError().constData());
        return std::nullopt;
    }
    const Clock::time_point frame{Clock::duration(file.readAll().trimmed().toLongLong())};
    return std::chrono::duration<double, std::milli>(frame - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = kDefaultRounds;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--rounds"))
            rounds = std::max(1, arguments[i + 1].toInt());
    }

    QTemporaryDir root;
    const QProcessEnvironment environment = privateEnvironment(root.path());
    QDir().mkpath(root.path() + QStringLiteral("/config/Orvane"));
    QFile settings(root.path() + QStringLiteral("/config/Orvane/Orvane.conf"));
    if (!settings.open(QIODevice::WriteOnly) || settings.write(kSettings) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(settings.fileName()));
        return 1;
    }
    settings.close();

    QFile window(root.path() + QStringLiteral("/controls-window.qml"));
    if (!window.open(QIODevice::WriteOnly) || window.write(controlsWindowQml().toUtf8()) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(window.fileName()));
        return 1;
    }
    window.close();

    Program orvane{"Orvane", QStringLiteral(ORVANE_BENCH_PROGRAM), {}, {}};
    Program anchor{"Qt Quick Controls window", QStringLiteral(ORVANE_BENCH_CONTROLS), {window.fileName()}, {}};
    Program bare{"bare Qt Quick window", QStringLiteral(ORVANE_BENCH_REFERENCE), {}, {}};
    std::vector<Program *> programs{&orvane, &anchor, &bare};
    // One unmeasured start each: the page cache, the font cache and the QML
    // disk cache in the private cache folder and Orvane's own folders are
    // then as on any later start.
    for (Program *program : programs) {
        if (!firstFrameMs(program->path, program->arguments, environment))
            return 1;
    }
    // Each round starts with the next program, so none always runs right
    // after the same one.
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < programs.size(); ++i) {
            Program *program = programs[(round + i) % programs.size()];
            const std::optional<double> ms = firstFrameMs(program->path, program->arguments, environment);
            if (!ms)
                return 1;
            program->ms.push_back(*ms);
        }
    }

    std::printf("start to the main window's first frame (QT_QPA_PLATFORM=offscreen), median of %d rounds:\n", rounds);
    for (const Program *program : programs) {
        std::printf("  %-26s %7.1f ms (min %.1f, max %.1f)\n", program->name, median(program->ms),
                    *std::min_element(program->ms.begin(), program->ms.end()),
                    *std::max_element(program->ms.begin(), program->ms.end()));
    }
    const double anchorRatio = median(orvane.ms) / median(anchor.ms);
    std::printf("  Orvane / Qt Quick Controls window %.2f (goal <= %.2f): %s\n", anchorRatio, kGoalAnchorRatio,
                anchorRatio <= kGoalAnchorRatio ? "met" : "missed");
    std::printf("  Orvane / bare Qt Quick window %.2f\n", median(orvane.ms) / median(bare.ms));
    std::printf("  Orvane's first frame %.0f ms (goal < %.0f ms): %s\n", median(orvane.ms), kGoalOrvaneMs,
                median(orvane.ms) < kGoalOrvaneMs ? "met" : "missed");
    return 0;
}
