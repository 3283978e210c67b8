import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Kit
import Orvane.Theme
import Orvane.Setup

// The host's Wi-Fi link to the ECU in one row, with its Check button and,
// for three statuses, a hint with a link.
Item {
    id: row
    // ReadyScreenModel's Wi-Fi map.
    property var wifi: ({})
    signal checkNow()
    signal openLocalNetworkSettings()
    signal showGuide()

    objectName: "ecuWiFiStatusRow"
    // Whether the value fits beside the label on the main line.
    readonly property bool valueInline: inlineValue.naturalWidth
        <= mainLine.width - iconSlot.width - label.implicitWidth - 6
           - (check.visible ? check.implicitWidth + mainLine.spacing : 0) - 3 * mainLine.spacing
    implicitHeight: content.implicitHeight + 18

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 9
        anchors.bottomMargin: 9
        spacing: 6

        RowLayout {
            id: mainLine
            objectName: "ecuWiFiMainLine"
            spacing: 10
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: row.wifi.accessibleName || ""

            Item {
                id: iconSlot
                implicitWidth: Math.max(16, wifiSymbol.side)
                implicitHeight: wifiSymbol.side
                Accessible.ignored: true
                BrandSymbol {
                    id: wifiSymbol
                    objectName: "ecuWiFiIcon"
                    anchors.centerIn: parent
                    name: row.wifi.symbol || "wifi"
                    tint: row.wifi.iconColor || BrandTheme.textMuted
                    textStyle: "footnote"
                }
            }
            Text {
                id: label
                objectName: "ecuWiFiLabel"
                text: "ECU Wi-Fi"
                textFormat: Text.PlainText
                font: BrandTheme.font("callout")
                color: BrandTheme.secondaryText
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 6 }
            BrandStatusValue {
                id: inlineValue
                visible: row.valueInline
                busy: !!row.wifi.checking
                dotColor: row.wifi.dotColor || BrandTheme.textMuted
                text: row.wifi.valueText || ""
                textFont: BrandTheme.font("callout", row.wifi.semibold ? Font.DemiBold : Font.Medium)
                textColor: row.wifi.valueColor || BrandTheme.textPrimary
                indicatorName: "ecuWiFiSpinner"
                dotName: "ecuWiFiDot"
                textName: "ecuWiFiValue"
            }
            T.AbstractButton {
                id: check
                objectName: "ecuWiFiCheckButton"
                text: "Check"
                enabled: !row.wifi.checking
                hoverEnabled: false
                leftPadding: 8
                rightPadding: 8
                topPadding: 3
                bottomPadding: 3
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                Accessible.role: Accessible.Button
                Accessible.name: text
                contentItem: Text {
                    text: check.text
                    textFormat: Text.PlainText
                    font: BrandTheme.font("caption", Font.DemiBold)
                    color: row.wifi.checkTextColor || BrandTheme.accent
                }
                background: Rectangle {
                    radius: 6
                    color: row.wifi.checkFill || BrandTheme.accentTint
                }
                onClicked: row.checkNow()
            }
        }
        // A value too long to stand beside the label has a line of its own.
        BrandStatusValue {
            objectName: "ecuWiFiValueLine"
            visible: !row.valueInline
            busy: !!row.wifi.checking
            dotColor: row.wifi.dotColor || BrandTheme.textMuted
            text: row.wifi.valueText || ""
            textFont: BrandTheme.font("callout", row.wifi.semibold ? Font.DemiBold : Font.Medium)
            textColor: row.wifi.valueColor || BrandTheme.textPrimary
            indicatorName: "ecuWiFiSpinner"
            dotName: "ecuWiFiDot"
            textName: "ecuWiFiValue"
            Layout.leftMargin: 26
            Layout.fillWidth: true
        }

        RowLayout {
            id: hintRow
            objectName: "ecuWiFiHint"
            visible: row.wifi.hint !== undefined && row.wifi.hint !== "none"
            spacing: row.wifi.hint === "blocked" ? 8 : 6
            Layout.leftMargin: 26
            Layout.fillWidth: true
            Text {
                id: hintText
                objectName: "ecuWiFiHintText"
                text: row.wifi.hintText || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("caption")
                color: row.wifi.hintColor || BrandTheme.mutedText
                // The blocked hint fills the line; the others keep their link
                // beside them and wrap only when the line is too short.
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.preferredWidth: Math.ceil(hintMetrics.advanceWidth) + 1
                Layout.maximumWidth: row.wifi.hint === "blocked" ? Number.POSITIVE_INFINITY : Layout.preferredWidth
                TextMetrics {
                    id: hintMetrics
                    font: hintText.font
                    text: hintText.text
                }
            }
            LinkButton {
                id: hintButton
                objectName: "ecuWiFiHintButton"
                visible: !!row.wifi.hintButtonShown
                text: row.wifi.hintButtonTitle || ""
                fontStyle: "caption"
                fontWeight: row.wifi.hint === "blocked" ? Font.DemiBold : Font.Medium
                Layout.leftMargin: row.wifi.hint === "blocked" ? 4 : 0
                onClicked: row.wifi.hint === "blocked" ? row.openLocalNetworkSettings() : row.showGuide()
            }
            Item {
                visible: row.wifi.hint !== "blocked"
                Layout.fillWidth: true
            }
        }
    }
}
