import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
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
            objectName: "ecuWiFiMainLine"
            spacing: 10
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: row.wifi.accessibleName || ""

            Image {
                objectName: "ecuWiFiIcon"
                property string symbol: row.wifi.symbol || "wifi"
                source: BrandTheme.symbolSource(symbol, row.wifi.iconColor || BrandTheme.textMuted)
                sourceSize: Qt.size(36, 36)
                Layout.preferredWidth: 12
                Layout.preferredHeight: 12
                Layout.leftMargin: 2
                Layout.rightMargin: 2
                Accessible.ignored: true
            }
            Text {
                text: "ECU Wi-Fi"
                textFormat: Text.PlainText
                font: BrandTheme.font("callout")
                color: BrandTheme.secondaryText
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 6 }
            BusyIndicator {
                objectName: "ecuWiFiSpinner"
                visible: !!row.wifi.checking
                running: visible
                implicitWidth: 14
                implicitHeight: 14
                palette.dark: BrandTheme.accent
            }
            Rectangle {
                objectName: "ecuWiFiDot"
                visible: !row.wifi.checking
                width: 7
                height: 7
                radius: 3.5
                color: row.wifi.dotColor || BrandTheme.textMuted
                Accessible.ignored: true
            }
            Text {
                objectName: "ecuWiFiValue"
                text: row.wifi.valueText || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("callout", row.wifi.semibold ? Font.DemiBold : Font.Medium)
                color: row.wifi.valueColor || BrandTheme.textPrimary
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.maximumWidth: 240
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

        RowLayout {
            objectName: "ecuWiFiHint"
            visible: row.wifi.hint !== undefined && row.wifi.hint !== "none"
            spacing: row.wifi.hint === "blocked" ? 8 : 6
            Layout.leftMargin: 26
            Layout.fillWidth: true
            Text {
                objectName: "ecuWiFiHintText"
                text: row.wifi.hintText || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("caption")
                color: row.wifi.hintColor || BrandTheme.mutedText
                wrapMode: row.wifi.hint === "blocked" ? Text.Wrap : Text.NoWrap
                Layout.fillWidth: row.wifi.hint === "blocked"
            }
            LinkButton {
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
