import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme
import Orvane.Screens
import Orvane.Setup
import Orvane.WiFi

// The ready screen: the header with the settings link, the launch area, the
// ECU row, the notice cards over the Status section, and the support row.
// Every value comes from ReadyScreenModel; every press goes back to it.
Item {
    id: screen
    property var app
    property var shell
    readonly property var v: readyModel.view

    objectName: "readyView"

    ReadyScreenModel {
        id: readyModel
        shell: screen.shell
        increasedContrast: !Qt.colorEqual(BrandTheme.mutedText, BrandTheme.textMuted)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            BrandHeaderView {
                objectName: "readyHeader"
                subtitle: screen.v.subtitle || ""
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
            }
            Item { Layout.minimumWidth: 12 }
            BrandSettingsLink {
                objectName: "readySettingsLink"
                accessibilityLabelText: "Settings"
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: DesktopTexts.settingsLinkToolTip
                Layout.alignment: Qt.AlignTop
                Rectangle {
                    width: 30
                    height: 30
                    radius: 8
                    color: BrandTheme.surfaceRaised
                    BrandSymbol {
                        anchors.centerIn: parent
                        name: "gearshape"
                        tint: BrandTheme.secondaryText
                        textStyle: "callout"
                    }
                }
            }
        }

        LaunchArea {
            model: readyModel
            Layout.fillWidth: true
        }

        ECURowCard {
            ecu: screen.v.ecu || ({})
            Layout.fillWidth: true
        }

        BrandScrollContainer {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 14

                AppErrorCard {
                    objectName: "readyMissingFilesCard"
                    visible: !!screen.v.missingFilesError
                    error: screen.v.missingFilesError || ({})
                    secondaryActionTitle: "Create Support File…"
                    secondaryAction: function() { readyModel.createSupportFile() }
                    Layout.fillWidth: true
                }
                Rectangle {
                    objectName: "signInRepairBox"
                    visible: !!screen.v.repairBox
                    color: BrandTheme.surfaceRaised
                    radius: 10
                    Layout.fillWidth: true
                    implicitHeight: repairRow.implicitHeight + 24
                    RowLayout {
                        id: repairRow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 10
                        BrandActivityIndicator {
                            objectName: "repairIndicator"
                            controlSize: "small"
                        }
                        Text {
                            text: DesktopTexts.displayRepairRunning
                            textFormat: Text.PlainText
                            font: BrandTheme.font("footnote", Font.Medium)
                            color: BrandTheme.whiteLevel(0.9)
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
                AppErrorCard {
                    objectName: "signInRepairCard"
                    visible: !!screen.v.repairError
                    error: screen.v.repairError || ({})
                    primaryAction: screen.v.repairActionShown ? function() { readyModel.retrySignInRepair() } : null
                    secondaryActionTitle: "Show Logs"
                    secondaryAction: function() { readyModel.showLogs() }
                    Layout.fillWidth: true
                }
                AppErrorCard {
                    objectName: "launchErrorCard"
                    visible: !!screen.v.launchError
                    error: screen.v.launchError || ({})
                    primaryAction: screen.v.launchErrorActionShown ? function() { readyModel.launchErrorPrimary() } : null
                    secondaryActionTitle: "Show Logs"
                    secondaryAction: function() { readyModel.showLogs() }
                    Layout.fillWidth: true
                }
                AppErrorCard {
                    objectName: "updaterServiceCard"
                    visible: !!screen.v.updaterError
                    error: screen.v.updaterError || ({})
                    primaryAction: function() { readyModel.retryUpdater() }
                    secondaryActionTitle: "Show Logs"
                    secondaryAction: function() { readyModel.showLogs() }
                    Layout.fillWidth: true
                }
                PrewarmNoticeCard {
                    visible: !!screen.v.prewarmNotice
                    notice: screen.v.prewarmNotice || ({})
                    Layout.fillWidth: true
                    onDismiss: readyModel.dismissPrewarmNotice()
                }

                ColumnLayout {
                    objectName: "statusSection"
                    spacing: 8
                    Layout.fillWidth: true
                    Text {
                        text: "Status"
                        textFormat: Text.PlainText
                        font: BrandTheme.font("headline")
                        color: BrandTheme.secondaryText
                    }
                    Rectangle {
                        color: BrandTheme.surface
                        radius: 10
                        Layout.fillWidth: true
                        implicitHeight: statusColumn.implicitHeight + 8
                        ColumnLayout {
                            id: statusColumn
                            anchors.fill: parent
                            anchors.topMargin: 4
                            anchors.bottomMargin: 4
                            spacing: 0
                            HaltechDataRow {
                                info: screen.v.data || ({})
                                Layout.fillWidth: true
                                onCheckNow: readyModel.checkData()
                            }
                            BrandRowDivider {
                                leadingInset: 38
                                Layout.fillWidth: true
                            }
                            ECUWiFiStatusRow {
                                wifi: screen.v.wifi || ({})
                                Layout.fillWidth: true
                                onCheckNow: readyModel.checkWiFi()
                                onOpenLocalNetworkSettings: readyModel.openLocalNetworkSettings()
                                onShowGuide: readyModel.showGuide()
                            }
                        }
                    }
                }
            }
        }

        SupportLinks {
            Layout.fillWidth: true
            onShowLogs: readyModel.showLogs()
            onCreateSupportFile: readyModel.createSupportFile()
            onAbout: if (screen.app) screen.app.openWindow("about")
        }
    }

    ECUWiFiGuideSheet {
        parent: screen
        presented: !!screen.v.showGuide
        steps: screen.v.guideSteps || []
        settingsLinkShown: !!screen.v.settingsLinkShown
        onOpenLocalNetworkSettings: readyModel.openLocalNetworkSettings()
        onCheckNow: readyModel.checkWiFi()
        onDone: readyModel.closeGuide()
    }

    // Return opens NSP or uses the orphan, whichever the launch area shows.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: screen.visible && !screen.v.showGuide
                 && (screen.v.launchArea === "idle" || screen.v.launchArea === "orphan")
        onActivated: screen.v.launchArea === "orphan" ? readyModel.useOrphan() : readyModel.openNSP()
    }
}
