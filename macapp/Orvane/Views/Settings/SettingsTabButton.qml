import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// One tab of the settings window's toolbar: its symbol above its label, in
// the accent colour while selected.
T.AbstractButton {
    id: control
    property string title
    property string symbol
    property bool selected: false

    text: title
    padding: 6
    hoverEnabled: false
    implicitWidth: Math.max(64, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Accessible.role: Accessible.PageTab
    Accessible.name: title
    Accessible.checkable: true
    Accessible.checked: selected

    background: Rectangle {
        radius: 6
        color: control.selected ? BrandTheme.whiteAt(0.09) : "transparent"
    }
    contentItem: Column {
        spacing: 2
        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: BrandTheme.symbolSource(control.symbol, control.selected ? BrandTheme.accent : BrandTheme.secondaryText)
            sourceSize: Qt.size(54, 54)
            width: 18
            height: 18
            Accessible.ignored: true
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: control.title
            textFormat: Text.PlainText
            font: BrandTheme.font("caption", Font.Medium)
            color: control.selected ? BrandTheme.accent : BrandTheme.secondaryText
        }
    }
}
