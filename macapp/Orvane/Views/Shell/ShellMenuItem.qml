import QtQuick
import QtQuick.Controls
import Orvane.Theme

// The row of a ShellMenuEntry in its menu, made when the menu first opens.
// The title is drawn as written ("&" included) with the shortcut at the
// right; a disabled item is drawn dimmed.
MenuItem {
    id: item
    required property ShellMenuEntry entry
    readonly property var rule: entry.rule
    // The dimmed text of a disabled item, title and shortcut alike.
    readonly property color disabledText: BrandTheme.whiteAt(0.4)

    objectName: entry.itemId
    visible: rule.visible
    height: visible ? implicitHeight : 0
    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    Accessible.name: rule.title
    action: entry.action

    contentItem: Item {
        // The gap that keeps a shortcut apart from the longest title.
        readonly property real shortcutGap: 32
        implicitWidth: title.implicitWidth + (shortcut.visible ? shortcutGap + shortcut.implicitWidth : 0)
        implicitHeight: Math.max(title.implicitHeight, shortcut.implicitHeight)
        Text {
            id: title
            objectName: item.entry.itemId + ":title"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, parent.width - (shortcut.visible ? shortcut.implicitWidth + 8 : 0))
            text: item.rule.title
            textFormat: Text.PlainText
            font: item.font
            color: item.enabled ? BrandTheme.textPrimary : item.disabledText
            elide: Text.ElideRight
            Accessible.ignored: true
        }
        Text {
            id: shortcut
            objectName: item.entry.itemId + ":shortcut"
            visible: text.length > 0
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: item.rule.shortcutText
            textFormat: Text.PlainText
            font: item.font
            color: item.enabled ? BrandTheme.secondaryText : item.disabledText
            Accessible.ignored: true
        }
    }
    background: Rectangle {
        implicitWidth: 160
        x: 4
        width: item.width - 8
        radius: 4
        color: item.enabled && (item.highlighted || item.down) ? BrandTheme.whiteAt(0.1) : "transparent"
    }
}
