import QtQuick
import QtQuick.Controls
import Orvane.Theme

// The panel of a ShellMenu, made when the menu first opens: a dark raised
// panel as wide as its widest item, so no title or shortcut is cut off. It
// makes the rows of its menu's entries before it first shows.
Menu {
    id: menu
    // The ShellMenu this panel draws.
    required property var shellMenu
    readonly property var entries: shellMenu.entries
    // The widest of the shown items, separators included.
    readonly property real widestItem: {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry && entry.visible)
                widest = Math.max(widest, entry.implicitWidth)
        }
        return widest
    }

    objectName: "menu:" + title
    title: shellMenu.title
    implicitWidth: Math.max(widestItem, 200) + leftPadding + rightPadding
    topPadding: 4
    bottomPadding: 4
    // The menu bar answers presses on its titles itself (ShellMenuBar).
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
    leftPadding: 0
    rightPadding: 0

    // Before the panel is placed, so it opens at its full size; the rows'
    // QML by file, so a start compiles none of it.
    onAboutToShow: {
        if (count > 0)
            return
        const itemRow = Qt.createComponent("ShellMenuItem.qml")
        const separatorRow = Qt.createComponent("ShellMenuSeparator.qml")
        for (let i = 0; i < entries.length; ++i) {
            const entry = entries[i]
            addItem(entry.isSeparator ? separatorRow.createObject(menu) : itemRow.createObject(menu, {entry: entry}))
        }
    }

    // The items' list. It takes the keys first, so Left and Right reach the
    // bar; Up, Down and Return go on to the menu, which moves between and
    // runs the items.
    contentItem: ListView {
        implicitHeight: contentHeight
        model: menu.contentModel
        currentIndex: menu.currentIndex
        interactive: false
        keyNavigationEnabled: false
        focus: true
        Keys.onLeftPressed: menu.shellMenu.besideAsked(-1)
        Keys.onRightPressed: menu.shellMenu.besideAsked(1)
    }

    background: Rectangle {
        color: Qt.tint(BrandTheme.background, BrandTheme.surfaceRaised)
        border.color: BrandTheme.whiteAt(0.14)
        radius: 6
    }
}
