import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme
import Orvane.Settings

// The Advanced tab: the state of every component, the ECU Wi-Fi option and
// the maintenance actions. It keeps nothing of its own.
Item {
    id: tab
    property var shell
    property var settings
    readonly property var controller: shell.controller

    objectName: "advancedSettingsTab"

    BrandScrollContainer {
        anchors.fill: parent

        ColumnLayout {
            width: parent.width
            spacing: 16

            Item { Layout.preferredHeight: 2 }

            SettingsSection {
                title: "Status"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                Repeater {
                    model: tab.settings.statusRows
                    delegate: ColumnLayout {
                        required property var modelData
                        required property int index
                        spacing: 0
                        Layout.fillWidth: true

                        BrandRowDivider {
                            visible: index > 0
                            Layout.fillWidth: true
                        }
                        SettingsRow {
                            label: modelData.label
                            Accessible.role: Accessible.StaticText
                            Accessible.name: modelData.label
                            Accessible.description: modelData.value
                            Text {
                                objectName: "statusValue_" + modelData.label
                                text: modelData.value
                                textFormat: Text.PlainText
                                font: BrandTheme.font("callout")
                                color: BrandTheme.secondaryText
                                horizontalAlignment: Text.AlignRight
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                }
            }

            SettingsSection {
                title: "ECU Wi-Fi"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                SettingsToggle {
                    objectName: "alwaysExposeToggle"
                    label: "Always let Haltech NSP use Wi-Fi (for travel routers and other networks)"
                    on: tab.controller.wifiAlwaysExposeAdapter
                    onToggled: value => tab.controller.setWiFiAlwaysExposeAdapter(value)
                }
                BrandRowDivider { Layout.fillWidth: true }
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6
                    SettingsButton {
                        objectName: "checkWiFiButton"
                        text: "Check ECU Wi-Fi"
                        enabled: !tab.controller.isCheckingWiFi
                        onClicked: tab.controller.checkECUWiFiNow()
                    }
                    SettingsButton {
                        objectName: "localNetworkSettingsButton"
                        text: "Local Network Settings…"
                        visible: tab.settings.localNetworkSettingsAvailable
                        onClicked: tab.settings.openLocalNetworkSettings()
                    }
                    Item { Layout.fillWidth: true }
                }
            }

            SettingsSection {
                title: "Files and maintenance"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                // The three actions wrap onto a second line when the desktop's
                // text is too large for one.
                Flow {
                    spacing: 8
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6
                    SettingsButton {
                        objectName: "showLogsButton"
                        text: DesktopTexts.showLogs
                        onClicked: tab.controller.showLogsInFinder()
                    }
                    SettingsButton {
                        objectName: "revealWorkspaceButton"
                        text: "Reveal Workspace"
                        onClicked: tab.controller.revealWorkspaceInFinder()
                    }
                    SettingsButton {
                        objectName: "createSupportFileButton"
                        text: "Create Support File…"
                        onClicked: tab.controller.createSupportFile()
                    }
                }
                BrandRowDivider { Layout.fillWidth: true }
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text {
                            text: "Reinstall Haltech NSP"
                            textFormat: Text.PlainText
                            font: BrandTheme.font("callout", Font.Medium)
                            color: BrandTheme.textPrimary
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Text {
                            text: "Removes Haltech NSP and workspace files so you can run a clean setup."
                            textFormat: Text.PlainText
                            font: BrandTheme.font("caption")
                            color: BrandTheme.secondaryText
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                    // In the settings window's small control size, with the
                    // label font of the buttons above it.
                    DestructiveActionButtonStyle {
                        objectName: "reinstallButton"
                        text: "Reinstall Haltech NSP…"
                        minimumHeight: 24
                        horizontalPadding: 10
                        cornerRadius: 6
                        font: BrandTheme.font("footnote", Font.Medium)
                        enabled: tab.settings.reinstallEnabled
                        Accessible.name: text
                        onClicked: tab.controller.requestResetWindowsEnvironment()
                    }
                }
            }

            Item { Layout.preferredHeight: 8 }
        }
    }
}
