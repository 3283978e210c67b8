import QtQuick
import QtQuick.Controls
import Orvane.Theme

// The menu bar: the application's menu, Haltech, Window and Help. The
// titles, shortcuts and enable rules are the shell's (ShellRules). Its text
// is the application's UI font, as every control's is.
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
        ShellMenuItem { itemId: "about"; shell: bar.shell; onRun: bar.app.openWindow("about") }
        ShellMenuItem { itemId: "checkForUpdates"; shell: bar.shell; onRun: bar.app.checkForUpdates() }
        ShellMenuSeparator {}
        ShellMenuItem { itemId: "settings"; shell: bar.shell; onRun: bar.app.openWindow("settings") }
        ShellMenuSeparator {}
        ShellMenuItem { itemId: "quit"; shell: bar.shell; onRun: bar.app.quit() }
    }
    ShellMenu {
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
        ShellMenuSeparator {}
        ShellMenuItem { itemId: "showLogs"; shell: bar.shell; onRun: bar.controller.showLogsInFinder() }
        ShellMenuItem { itemId: "createSupportFile"; shell: bar.shell; onRun: bar.controller.createSupportFile() }
        ShellMenuSeparator {}
        ShellMenuItem { itemId: "reinstall"; shell: bar.shell; onRun: bar.controller.requestResetWindowsEnvironment() }
    }
    ShellMenu {
        title: "Window"
        ShellMenuItem { itemId: "windowMain"; shell: bar.shell; onRun: bar.app.openWindow("main") }
    }
    ShellMenu {
        title: "Help"
        ShellMenuItem { itemId: "helpWebsite"; shell: bar.shell; onRun: bar.app.openSupportWebsite() }
        ShellMenuItem { itemId: "helpNotices"; shell: bar.shell; onRun: bar.app.openWindow("about") }
        ShellMenuSeparator {}
        ShellMenuItem { itemId: "helpShowLogs"; shell: bar.shell; onRun: bar.controller.showLogsInFinder() }
        ShellMenuItem { itemId: "helpCreateSupportFile"; shell: bar.shell; onRun: bar.controller.createSupportFile() }
    }
}
