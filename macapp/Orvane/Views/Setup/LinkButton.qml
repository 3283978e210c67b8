import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// A borderless button drawn as a link in the accent colour.
T.AbstractButton {
    id: link
    property string fontStyle: "footnote"
    property int fontWeight: -1

    padding: 0
    hoverEnabled: false
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    opacity: enabled ? 1 : 0.45
    Accessible.role: Accessible.Link
    Accessible.name: text
    contentItem: Text {
        text: link.text
        textFormat: Text.PlainText
        font: BrandTheme.font(link.fontStyle, link.fontWeight)
        color: BrandTheme.accent
    }
}
