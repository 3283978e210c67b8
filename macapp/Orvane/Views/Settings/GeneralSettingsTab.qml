import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme
import Orvane.Settings

// The General tab: the program's own update options, the ECU maker's data
// updates and the support site. Toggles show the controllers' properties and
// call their setters; the last update message is the tab's own state.
Item {
    id: tab
    property var app
    property var shell
    property var settings
    readonly property var controller: shell.controller
    // The last message of "Check for Updates…" or "Relaunch Now"; null for none.
    property var updateStatusMessage: null
    readonly property var statusRow: settings.updateStatusRow(updateStatusMessage, settings.revision)

    objectName: "generalSettingsTab"

    BrandScrollContainer {
        anchors.fill: parent

        ColumnLayout {
            width: parent.width
            spacing: 16

            Item { Layout.preferredHeight: 2 }

            SettingsSection {
                title: "App updates"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                SettingsToggle {
                    objectName: "automaticChecksToggle"
                    label: "Check for updates automatically"
                    on: tab.settings.automaticallyChecksForUpdates
                    onToggled: value => tab.settings.setAutomaticallyChecksForUpdates(value)
                }
                BrandRowDivider { Layout.fillWidth: true }
                SettingsToggle {
                    objectName: "automaticDownloadsToggle"
                    label: "Automatically download updates"
                    on: tab.settings.automaticallyDownloadsUpdates
                    enabled: tab.settings.automaticallyChecksForUpdates
                    onToggled: value => tab.settings.setAutomaticallyDownloadsUpdates(value)
                }
                BrandRowDivider { Layout.fillWidth: true }
                SettingsRow {
                    label: "Current version"
                    Text {
                        objectName: "currentVersionText"
                        text: tab.settings.currentVersionText
                        textFormat: Text.PlainText
                        font: BrandTheme.font("callout")
                        color: BrandTheme.secondaryText
                        horizontalAlignment: Text.AlignRight
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    SettingsButton {
                        objectName: "checkForUpdatesButton"
                        text: "Check for Updates…"
                        enabled: tab.settings.canCheckForUpdates
                        onClicked: tab.updateStatusMessage = tab.settings.checkForUpdates()
                    }
                }
                BrandRowDivider {
                    visible: tab.statusRow.visible
                    Layout.fillWidth: true
                }
                RowLayout {
                    objectName: "updateStatusRow"
                    visible: tab.statusRow.visible
                    spacing: 8
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    Layout.bottomMargin: 6

                    BrandSymbol {
                        objectName: "updateStatusSymbol"
                        property string symbol: tab.statusRow.symbol || "info.circle.fill"
                        name: symbol
                        tint: BrandTheme.accent
                        textStyle: "caption"
                        Layout.topMargin: 1
                        Layout.alignment: Qt.AlignTop
                    }
                    Text {
                        objectName: "updateStatusText"
                        text: tab.statusRow.message || ""
                        textFormat: Text.PlainText
                        font: BrandTheme.font("caption")
                        color: BrandTheme.secondaryText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignTop
                    }
                    Item { Layout.preferredWidth: 4 }
                    SettingsButton {
                        objectName: "relaunchNowButton"
                        text: "Relaunch Now"
                        visible: tab.statusRow.relaunchVisible === true
                        Layout.alignment: Qt.AlignTop
                        onClicked: {
                            const message = tab.settings.installDeferredUpdateNow()
                            if (message !== null && message !== undefined)
                                tab.updateStatusMessage = message
                        }
                    }
                }
            }

            SettingsSection {
                title: "Haltech updates"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                SettingsToggle {
                    objectName: "keepUpdatesReadyToggle"
                    label: "Keep Haltech updates ready (recommended)"
                    on: tab.controller.keepHaltechUpdatesReady
                    onToggled: value => tab.controller.setKeepHaltechUpdatesReady(value)
                }
                BrandRowDivider { Layout.fillWidth: true }
                SettingsToggle {
                    objectName: "onlyOnPowerToggle"
                    label: "Only download when connected to power"
                    on: tab.controller.updatesOnlyOnPower
                    enabled: tab.controller.keepHaltechUpdatesReady
                    onToggled: value => tab.controller.setUpdatesOnlyOnPower(value)
                }
                BrandRowDivider { Layout.fillWidth: true }
                SettingsRow {
                    label: "Haltech data"
                    Text {
                        objectName: "haltechDataText"
                        text: tab.settings.haltechDataText
                        textFormat: Text.PlainText
                        font: BrandTheme.font("callout")
                        color: BrandTheme.secondaryText
                        horizontalAlignment: Text.AlignRight
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    SettingsButton {
                        objectName: "checkHaltechDataButton"
                        text: "Check Now"
                        visible: tab.settings.haltechDataCheckShown
                        enabled: tab.controller.canCheckHaltechDataNow
                        onClicked: tab.controller.checkHaltechDataNow()
                    }
                }
            }

            SettingsSection {
                title: "Support"
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                SettingsRow {
                    label: "Website"
                    SettingsLinkButton {
                        objectName: "websiteLink"
                        text: tab.settings.websiteTitle
                        onClicked: tab.app.openSupportWebsite()
                    }
                }
            }

            Item { Layout.preferredHeight: 8 }
        }
    }
}
