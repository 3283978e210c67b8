import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// A disclosure label: a triangle that points right while collapsed and
// down while expanded, then the title. Every disclosure of the program
// ("Details", "Show details") draws this one. A click toggles `checked`;
// the caller keeps the state and binds `expanded` to it.
T.AbstractButton {
    id: control
    property bool expanded: false
    property string textStyle: "caption"
    property int textWeight: Font.Medium
    property color ink: BrandTheme.secondaryText

    checkable: true
    checked: expanded
    padding: 0
    hoverEnabled: false
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    Accessible.role: Accessible.Button
    Accessible.name: text

    contentItem: Row {
        spacing: 5
        Item {
            // The triangle's box follows the text's size.
            width: Math.round(label.font.pixelSize > 0 ? label.font.pixelSize * 0.6 : label.implicitHeight * 0.45)
            height: label.implicitHeight
            Canvas {
                id: triangle
                objectName: "disclosureTriangle"
                anchors.centerIn: parent
                width: parent.width
                height: parent.width
                rotation: control.expanded ? 90 : 0
                property color ink: control.ink
                onInkChanged: requestPaint()
                onWidthChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.fillStyle = ink
                    ctx.beginPath()
                    ctx.moveTo(width * 0.2, height * 0.1)
                    ctx.lineTo(width * 0.9, height * 0.5)
                    ctx.lineTo(width * 0.2, height * 0.9)
                    ctx.closePath()
                    ctx.fill()
                }
            }
        }
        Text {
            id: label
            objectName: "disclosureLabel"
            text: control.text
            textFormat: Text.PlainText
            font: BrandTheme.font(control.textStyle, control.textWeight)
            color: control.ink
        }
    }
}
