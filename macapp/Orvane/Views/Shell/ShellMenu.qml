import QtQuick

// One menu of the menu bar: its title and its ShellMenuEntry objects, which
// exist from the start so the shortcuts work. Its panel (ShellMenuPanel) is
// made from its file when the menu first opens and kept, so a start compiles
// and makes no popup for any menu.
QtObject {
    id: menu
    property string title
    default property list<ShellMenuEntry> entries
    // The panel once made, else null.
    property var panel: null
    readonly property bool visible: panel !== null && panel.visible

    // The panel has closed.
    signal closed()
    // Left and Right move to the menu beside this one in the bar.
    signal besideAsked(int step)

    // Shows the panel in `parentItem` at (x, y).
    function open(parentItem, x, y) {
        if (panel === null) {
            const made = Qt.createComponent("ShellMenuPanel.qml").createObject(parentItem, {shellMenu: menu})
            made.closed.connect(menu.closed)
            panel = made
        }
        panel.parent = parentItem
        panel.x = x
        panel.y = y
        panel.open()
    }
    function close() {
        if (panel !== null)
            panel.close()
    }
}
