import QtQuick
import QtQuick.Controls
import Orvane.Theme

// The menu bar: the application's menu, Haltech, Window and Help. The
// titles, shortcuts and enable rules are the shell's (ShellRules); an entry
// without an id is a separator. Its text is the application's UI font, as
// every control's is.
MenuBar {
    id: bar
    property var app
    property var shell
    readonly property var controller: shell.controller

    objectName: "menuBar"
    delegate: MenuBarItem {
        id: barItem
        objectName: "menuBarItem:" + (menu ? menu.title : "")
        leftPadding: 10
        rightPadding: 10
        topPadding: 6
        bottomPadding: 6
        contentItem: Text {
            text: barItem.menu ? barItem.menu.title : ""
            textFormat: Text.PlainText
            font: barItem.font
            color: BrandTheme.textPrimary
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: barItem.highlighted || barItem.down ? BrandTheme.whiteAt(0.1) : "transparent"
        }
    }
    background: Rectangle {
        color: Qt.tint(BrandTheme.background, BrandTheme.surface)
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: BrandTheme.whiteAt(0.08)
        }
    }

    ShellMenu {
        title: "Orvane"
        ShellMenuEntry { itemId: "about"; shell: bar.shell; onRun: bar.app.openWindow("about") }
        ShellMenuEntry { itemId: "checkForUpdates"; shell: bar.shell; onRun: bar.app.checkForUpdates() }
        ShellMenuEntry {}
        ShellMenuEntry { itemId: "settings"; shell: bar.shell; onRun: bar.app.openWindow("settings") }
        ShellMenuEntry {}
        ShellMenuEntry { itemId: "quit"; shell: bar.shell; onRun: bar.app.quit() }
    }
    ShellMenu {
        title: "Haltech"
        ShellMenuEntry {
            itemId: "openNSP"
            shell: bar.shell
            onRun: {
                bar.app.openWindow("main")
                bar.controller.openNSP()
            }
        }
        ShellMenuEntry {
            itemId: "closeNSP"
            shell: bar.shell
            onRun: {
                bar.app.openWindow("main")
                bar.controller.stopSession()
            }
        }
        ShellMenuEntry { itemId: "openDatalogViewer"; shell: bar.shell; onRun: bar.controller.openDatalogViewer() }
        ShellMenuEntry { itemId: "checkHaltechUpdates"; shell: bar.shell; onRun: bar.controller.checkHaltechDataNow() }
        ShellMenuEntry {}
        ShellMenuEntry { itemId: "showLogs"; shell: bar.shell; onRun: bar.controller.showLogsInFinder() }
        ShellMenuEntry { itemId: "createSupportFile"; shell: bar.shell; onRun: bar.controller.createSupportFile() }
        ShellMenuEntry {}
        ShellMenuEntry { itemId: "reinstall"; shell: bar.shell; onRun: bar.controller.requestResetWindowsEnvironment() }
    }
    ShellMenu {
        title: "Window"
        ShellMenuEntry { itemId: "windowMain"; shell: bar.shell; onRun: bar.app.openWindow("main") }
    }
    ShellMenu {
        title: "Help"
        ShellMenuEntry { itemId: "helpWebsite"; shell: bar.shell; onRun: bar.app.openSupportWebsite() }
        ShellMenuEntry { itemId: "helpNotices"; shell: bar.shell; onRun: bar.app.openWindow("about") }
        ShellMenuEntry {}
        ShellMenuEntry { itemId: "helpShowLogs"; shell: bar.shell; onRun: bar.controller.showLogsInFinder() }
        ShellMenuEntry { itemId: "helpCreateSupportFile"; shell: bar.shell; onRun: bar.controller.createSupportFile() }
    }
}
