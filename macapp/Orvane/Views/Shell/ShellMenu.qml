import QtQuick
import QtQuick.Controls
import Orvane.Theme

// One menu of the menu bar: a dark raised panel as wide as its widest item,
// so no title or shortcut is cut off.
Menu {
    id: menu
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
    implicitWidth: Math.max(widestItem, 200) + leftPadding + rightPadding
    topPadding: 4
    bottomPadding: 4
    leftPadding: 0
    rightPadding: 0

    background: Rectangle {
        color: Qt.tint(BrandTheme.background, BrandTheme.surfaceRaised)
        border.color: BrandTheme.whiteAt(0.14)
        radius: 6
    }
}
