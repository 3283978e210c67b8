import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme

// Whether NSP sees an ECU, and over which link; one accessible element.
Rectangle {
    id: card
    // ReadyScreenModel's ECU map.
    property var ecu: ({})

    objectName: "ecuRowCard"
    color: BrandTheme.surface
    radius: 10
    implicitHeight: content.implicitHeight + 24
    Accessible.role: Accessible.StaticText
    Accessible.name: ecu.accessibleName || ""

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 6

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            // The link's symbol, in a slot 18 wide (wider for larger text).
            Item {
                implicitWidth: Math.max(18, ecuSymbol.side)
                implicitHeight: ecuSymbol.side
                Accessible.ignored: true
                BrandSymbol {
                    id: ecuSymbol
                    objectName: "ecuSymbol"
                    anchors.centerIn: parent
                    name: card.ecu.symbol || ""
                    tint: card.ecu.symbolColor || BrandTheme.mutedText
                    textStyle: "callout"
                }
            }
            Text {
                text: "ECU"
                textFormat: Text.PlainText
                font: BrandTheme.font("callout", Font.DemiBold)
                color: BrandTheme.secondaryText
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
            Rectangle {
                width: 8
                height: 8
                radius: 4
                color: card.ecu.dotColor || BrandTheme.textMuted
                Accessible.ignored: true
            }
            TextMetrics {
                id: valueMetrics
                font: value.font
                text: value.text
            }
            Text {
                id: value
                objectName: "ecuValue"
                text: card.ecu.text || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("callout", card.ecu.semibold ? Font.DemiBold : Font.Medium)
                color: card.ecu.valueColor || BrandTheme.textPrimary
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignRight
                // The room the label leaves, never more than the text; a
                // longer text wraps there. The text's whole advance, rounded
                // up: its implicit width is fractional and the layout's
                // rounding of it wrapped a short value onto two lines.
                Layout.fillWidth: true
                Layout.maximumWidth: Math.ceil(valueMetrics.advanceWidth) + 1
            }
        }
        Text {
            objectName: "ecuHint"
            visible: card.ecu.hint !== undefined && card.ecu.hint !== null
            text: visible ? card.ecu.hint : ""
            textFormat: Text.PlainText
            font: BrandTheme.font("caption")
            color: BrandTheme.mutedText
            wrapMode: Text.Wrap
            Layout.leftMargin: 28
            Layout.fillWidth: true
        }
    }
}
