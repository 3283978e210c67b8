import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// One title of the menu bar. A press opens its menu, or closes it when it
// is the one open; while another menu is open, the pointer moving onto the
// title opens this one. Highlighted only while its menu is open.
T.AbstractButton {
    id: title
    required property var menu
    required property var menuBar
    readonly property bool menuOpen: menuBar.openMenu === menu

    objectName: "menuBarItem:" + menu.title
    text: menu.title
    leftPadding: 10
    rightPadding: 10
    topPadding: 6
    bottomPadding: 6
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    hoverEnabled: true
    readonly property bool lit: menuOpen
    focusPolicy: Qt.NoFocus
    Accessible.role: Accessible.MenuItem
    Accessible.name: text

    onPressed: menuOpen ? menuBar.closeMenu() : menuBar.open(menu)
    onHoveredChanged: {
        if (hovered && menuBar.openMenu !== null && !menuOpen)
            menuBar.open(menu)
    }

    contentItem: Text {
        text: title.text
        textFormat: Text.PlainText
        font: title.font
        color: BrandTheme.textPrimary
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        color: title.lit ? BrandTheme.whiteAt(0.1) : "transparent"
    }
}
