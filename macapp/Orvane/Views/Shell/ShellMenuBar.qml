import QtQuick
import Orvane.Theme

// The menu bar: the application's menu, Haltech, Window and Help. The
// titles, shortcuts and enable rules are the shell's (ShellRules); an entry
// without an id is a separator. Its text is the application's UI font, as
// every control's is. It behaves as a desktop's menu bar: a press on a
// title opens its menu and a press on the open menu's title closes it; with
// a menu open, a press on another title or the pointer moving onto it opens
// that one, as do Left and Right in a menu; Escape closes the menu and leaves no title
// highlighted.
Item {
    id: bar
    property var app
    property var shell
    readonly property var controller: shell.controller
    // Its menus, left to right (declared at the end).
    property list<ShellMenu> menus
    // The menu shown, or null.
    property ShellMenu openMenu: null
    // A title, by its menu.
    function titleOf(menu) {
        for (let i = 0; i < titles.count; ++i)
            if (titles.itemAt(i).menu === menu)
                return titles.itemAt(i)
        return null
    }
    function open(menu) {
        if (openMenu === menu)
            return
        const previous = openMenu
        openMenu = menu
        if (previous)
            previous.close()
        menu.open(bar, titleOf(menu).x, bar.height)
    }
    function closeMenu() {
        if (openMenu)
            openMenu.close()
    }
    // The menu `step` places to the right (or left) of the open one, round.
    function openBeside(step) {
        const at = Array.prototype.indexOf.call(menus, openMenu)
        if (at >= 0)
            open(menus[(at + step + menus.length) % menus.length])
    }

    objectName: "menuBar"
    implicitHeight: row.implicitHeight + 1

    Rectangle {
        anchors.fill: parent
        color: Qt.tint(BrandTheme.background, BrandTheme.surface)
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: BrandTheme.whiteAt(0.08)
        }
    }
    // A press on the bar beside the titles closes the open menu, as one
    // anywhere else in the window does.
    MouseArea {
        anchors.fill: parent
        enabled: bar.openMenu !== null
        onPressed: bar.closeMenu()
    }

    Row {
        id: row
        Repeater {
            id: titles
            model: bar.menus
            delegate: ShellMenuBarTitle {
                required property ShellMenu modelData
                menu: modelData
                menuBar: bar
                Connections {
                    target: modelData
                    function onBesideAsked(step) { bar.openBeside(step) }
                }
            }
        }
    }

    // Escape, a press outside the bar or an item's choice closes the menu:
    // none is open then, and no title highlighted.
    Connections {
        target: bar.openMenu
        function onClosed() {
            if (bar.openMenu && !bar.openMenu.visible)
                bar.openMenu = null
        }
    }
    menus: [
        ShellMenu {
            title: "Orvane"
            ShellMenuEntry { itemId: "about"; shell: bar.shell; onRun: bar.app.openWindow("about") }
            ShellMenuEntry { itemId: "checkForUpdates"; shell: bar.shell; onRun: bar.app.checkForUpdates() }
            ShellMenuEntry {}
            ShellMenuEntry { itemId: "settings"; shell: bar.shell; onRun: bar.app.openWindow("settings") }
            ShellMenuEntry {}
            ShellMenuEntry { itemId: "quit"; shell: bar.shell; onRun: bar.app.quit() }
        },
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
        },
        ShellMenu {
            title: "Window"
            ShellMenuEntry { itemId: "windowMain"; shell: bar.shell; onRun: bar.app.openWindow("main") }
        },
        ShellMenu {
            title: "Help"
            ShellMenuEntry { itemId: "helpWebsite"; shell: bar.shell; onRun: bar.app.openSupportWebsite() }
            ShellMenuEntry { itemId: "helpNotices"; shell: bar.shell; onRun: bar.app.openWindow("about") }
            ShellMenuEntry {}
            ShellMenuEntry { itemId: "helpShowLogs"; shell: bar.shell; onRun: bar.controller.showLogsInFinder() }
            ShellMenuEntry { itemId: "helpCreateSupportFile"; shell: bar.shell; onRun: bar.controller.createSupportFile() }
        }
    ]
}
