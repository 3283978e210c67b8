import QtQuick
import QtQuick.Controls

// The menu bar: the application's menu, Haltech, Window and Help. The
// titles, shortcuts and enable rules are the shell's (ShellRules).
MenuBar {
    id: bar
    property var app
    property var shell
    readonly property var controller: shell.controller

    Menu {
        title: "Orvane"
        ShellMenuItem { itemId: "about"; shell: bar.shell; onRun: bar.app.openWindow("about") }
        ShellMenuItem { itemId: "checkForUpdates"; shell: bar.shell; onRun: bar.app.checkForUpdates() }
        MenuSeparator {}
        ShellMenuItem { itemId: "settings"; shell: bar.shell; onRun: bar.app.openWindow("settings") }
        MenuSeparator {}
        ShellMenuItem { itemId: "quit"; shell: bar.shell; onRun: bar.app.quit() }
    }
    Menu {
        title: "Haltech"
        ShellMenuItem {
            itemId: "openNSP"
            shell: bar.shell
            onRun: {
                bar.app.openWindow("main")
                bar.controller.openNSP()
            }
        }
        ShellMenuItem {
            itemId: "closeNSP"
            shell: bar.shell
            onRun: {
                bar.app.openWindow("main")
                bar.controller.stopSession()
            }
        }
        ShellMenuItem { itemId: "openDatalogViewer"; shell: bar.shell; onRun: bar.controller.openDatalogViewer() }
        ShellMenuItem { itemId: "checkHaltechUpdates"; shell: bar.shell; onRun: bar.controller.checkHaltechDataNow() }
        MenuSeparator {}
        ShellMenuItem { itemId: "showLogs"; shell: bar.shell; onRun: bar.controller.showLogsInFinder() }
        ShellMenuItem { itemId: "createSupportFile"; shell: bar.shell; onRun: bar.controller.createSupportFile() }
        MenuSeparator {}
        ShellMenuItem { itemId: "reinstall"; shell: bar.shell; onRun: bar.controller.requestResetWindowsEnvironment() }
    }
    Menu {
        title: "Window"
        ShellMenuItem { itemId: "windowMain"; shell: bar.shell; onRun: bar.app.openWindow("main") }
    }
    Menu {
        title: "Help"
        ShellMenuItem { itemId: "helpWebsite"; shell: bar.shell; onRun: bar.app.openSupportWebsite() }
        ShellMenuItem { itemId: "helpNotices"; shell: bar.shell; onRun: bar.app.openWindow("about") }
        MenuSeparator {}
        ShellMenuItem { itemId: "helpShowLogs"; shell: bar.shell; onRun: bar.controller.showLogsInFinder() }
        ShellMenuItem { itemId: "helpCreateSupportFile"; shell: bar.shell; onRun: bar.controller.createSupportFile() }
    }
}
