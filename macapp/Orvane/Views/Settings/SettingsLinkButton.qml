import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// A button drawn as a link: its title in the accent colour, no bezel.
T.AbstractButton {
    id: control
    padding: 0
    hoverEnabled: false
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    Accessible.role: Accessible.Link
    Accessible.name: text
    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: BrandTheme.font("callout")
        color: BrandTheme.accent
    }
}
