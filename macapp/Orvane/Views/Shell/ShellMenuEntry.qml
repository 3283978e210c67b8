import QtQuick
import QtQuick.Controls

// One entry of a menu as the menu bar declares it: an item whose title,
// shortcut, visibility and enabled state come from the shell's menu rules,
// re-read whenever the controllers change, or a separator when it has no
// `itemId`. The entry and its action exist from the start, so the shortcut
// works before its menu was ever opened; the menu draws the entry's row
// (ShellMenuItem) when it first opens. `run` is the item's action, from the
// menu or its shortcut.
QtObject {
    id: entry
    property string itemId
    property var shell
    readonly property bool isSeparator: itemId.length === 0
    readonly property var rule: isSeparator ? ({}) : shell.menuItem(itemId, shell.revision)
    signal run()

    objectName: itemId
    readonly property Action action: Action {
        text: entry.isSeparator ? "" : entry.rule.actionText
        shortcut: entry.isSeparator ? "" : entry.rule.shortcut
        enabled: !entry.isSeparator && entry.rule.visible && entry.rule.enabled
        onTriggered: entry.run()
    }
}
