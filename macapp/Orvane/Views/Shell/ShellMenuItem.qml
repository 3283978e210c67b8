import QtQuick
import QtQuick.Controls

// One item of the menu bar whose title, shortcut, visibility and enabled
// state come from the shell's menu rules, re-read whenever the controllers
// change. `run` is the item's action, from the menu or its shortcut.
MenuItem {
    id: item
    property string itemId
    property var shell
    readonly property var rule: shell.menuItem(itemId, shell.revision)
    signal run()

    objectName: itemId
    visible: rule.visible
    height: visible ? implicitHeight : 0
    action: Action {
        text: item.rule.title
        shortcut: item.rule.shortcut
        enabled: item.rule.visible && item.rule.enabled
        onTriggered: item.run()
    }
}
