import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme

// The four steps to reach an ECU over Wi-Fi, as a sheet of the ready screen.
// Only "Done" (or Escape) closes it. In a short window the steps scroll and
// the buttons stay in view.
BrandSheet {
    id: sheet
    property bool presented: false
    property var steps: []
    property bool settingsLinkShown: false
    signal openLocalNetworkSettings()
    signal checkNow()
    signal done()

    objectName: "ecuWiFiGuideSheet"
    width: Math.min(480, parent ? parent.width - 20 : 480)
    padding: 20
    bottomPadding: 14

    onPresentedChanged: presented ? open() : close()
    Component.onCompleted: if (presented) open()
    onClosed: if (presented) done()

    contentItem: BrandScrollContainer {
        id: scroll
        objectName: "guideScroll"
        Accessible.role: Accessible.Dialog
        Accessible.name: "Connect to a Nexus ECU over Wi-Fi"

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 14

            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                BrandSymbol {
                    name: "wifi"
                    tint: BrandTheme.accent
                    textStyle: "headline"
                }
                Text {
                    objectName: "guideTitle"
                    text: "Connect to a Nexus ECU over Wi-Fi"
                    textFormat: Text.PlainText
                    font: BrandTheme.font("title3", Font.DemiBold)
                    color: BrandTheme.textPrimary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            Text {
                text: "Built-in Wi-Fi is supported on Haltech Nexus R5, R3, S3, S2, T2, T1, Rebel LS, Rebel JZ, and Nexus Plug-in ECUs."
                textFormat: Text.PlainText
                font: BrandTheme.font("callout")
                color: BrandTheme.secondaryText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Rectangle {
                objectName: "guideSteps"
                color: BrandTheme.surface
                radius: 10
                Layout.fillWidth: true
                implicitHeight: stepColumn.implicitHeight + 24
                ColumnLayout {
                    id: stepColumn
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Repeater {
                        model: sheet.steps
                        delegate: RowLayout {
                            required property var modelData
                            objectName: "guideStep" + modelData.number
                            spacing: 10
                            Layout.fillWidth: true
                            Rectangle {
                                width: 20
                                height: 20
                                radius: 10
                                color: BrandTheme.accentTint
                                Layout.alignment: Qt.AlignTop
                                Text {
                                    anchors.centerIn: parent
                                    text: modelData.number
                                    textFormat: Text.PlainText
                                    font: BrandTheme.font("caption", Font.Bold)
                                    color: BrandTheme.accent
                                }
                            }
                            ColumnLayout {
                                spacing: 2
                                Layout.fillWidth: true
                                Text {
                                    text: modelData.title
                                    textFormat: Text.PlainText
                                    font: BrandTheme.font("callout", Font.DemiBold)
                                    color: BrandTheme.textPrimary
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                }
                                Text {
                                    text: modelData.detail
                                    textFormat: Text.PlainText
                                    font: BrandTheme.font("caption")
                                    color: BrandTheme.secondaryText
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                }
                            }
                        }
                    }
                }
            }
            RowLayout {
                spacing: 8
                Layout.fillWidth: true
                BrandSymbol {
                    name: "cable.connector"
                    tint: BrandTheme.mutedText
                    textStyle: "caption"
                    Layout.topMargin: 2
                    Layout.alignment: Qt.AlignTop
                }
                Text {
                    text: "Elite and Platinum ECUs do not have Wi-Fi hardware. Connect them with a USB cable instead."
                    textFormat: Text.PlainText
                    font: BrandTheme.font("caption")
                    color: BrandTheme.mutedText
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }

    footer: Item {
        implicitHeight: buttonRow.implicitHeight + 20
        RowLayout {
            id: buttonRow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.bottomMargin: 20
            spacing: 10
            SubtleActionButtonStyle {
                objectName: "guideSettingsButton"
                visible: sheet.settingsLinkShown
                text: "Local Network Settings…"
                font: BrandTheme.font("callout", Font.DemiBold)
                minimumHeight: 32
                onClicked: sheet.openLocalNetworkSettings()
            }
            Item { Layout.fillWidth: true }
            SubtleActionButtonStyle {
                objectName: "guideCheckNowButton"
                text: "Check Now"
                font: BrandTheme.font("callout", Font.DemiBold)
                minimumHeight: 32
                onClicked: sheet.checkNow()
            }
            PrimaryActionButtonStyle {
                objectName: "guideDoneButton"
                text: "Done"
                font: BrandTheme.font("callout", Font.DemiBold)
                minimumHeight: 32
                onClicked: sheet.done()
            }
        }
    }

    // Return closes the sheet: "Done" is its default action.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: sheet.opened
        onActivated: sheet.done()
    }
}
