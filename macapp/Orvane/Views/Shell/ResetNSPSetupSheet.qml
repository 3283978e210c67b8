import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Kit
import Orvane.Theme

// The reinstall sheet: what a reinstall removes and keeps, the maps backup
// and the two buttons. Its controls follow the shell's rules for the
// controller's state (`sheet`); the sheet keeps no state of its own.
BrandSheet {
    id: sheet
    property bool presented: false
    property bool isResetting: false
    property bool isBackingUpMaps: false
    property string backupMessage
    property bool hasBackupSection: true
    // The shell's ResetSheetState as a map.
    property var sheetState: ({})
    signal cancel()
    signal confirm()
    signal backUpMaps()
    signal revealBackup()

    objectName: "resetSheet"
    width: Math.max(420, Math.min(460, parent ? parent.width - 40 : 440))
    padding: 22

    onPresentedChanged: presented ? open() : close()
    Component.onCompleted: if (presented) open()
    // Escape is the cancel shortcut.
    onClosed: if (presented) cancel()


    contentItem: ColumnLayout {
        spacing: 16
        Accessible.role: Accessible.Dialog
        Accessible.name: "Reinstall Haltech NSP?"

        RowLayout {
            spacing: 14
            Layout.fillWidth: true
            BrandSymbol {
                name: "arrow.counterclockwise.circle.fill"
                tint: BrandTheme.error
                textStyle: "title2"
                Layout.topMargin: 2
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                Text {
                    text: "Reinstall Haltech NSP?"
                    textFormat: Text.PlainText
                    font: BrandTheme.font("headline")
                    color: BrandTheme.textPrimary
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "resetSubtitle"
                    text: "This removes the local Haltech NSP workspace so you can run a clean setup."
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote")
                    color: BrandTheme.secondaryText
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        Rectangle {
            objectName: "factCard"
            color: BrandTheme.surface
            radius: 10
            Layout.fillWidth: true
            implicitHeight: facts.implicitHeight + 28
            ColumnLayout {
                id: facts
                anchors.fill: parent
                anchors.margins: 14
                spacing: 8
                SheetRow {
                    icon: "trash"
                    tint: BrandTheme.error
                    text: "Removes Haltech NSP, Datalog Viewer, and cached firmware files from the Orvane workspace. Back up any maps or layouts you want to keep before reinstalling."
                    Layout.fillWidth: true
                }
                SheetRow {
                    icon: "checkmark.shield"
                    tint: BrandTheme.positive
                    text: "Your Orvane settings are kept and apply again after the reinstall."
                    Layout.fillWidth: true
                }
                SheetRow {
                    icon: "clock"
                    tint: BrandTheme.accent
                    text: "Setup will take about 15 minutes before you can open Haltech NSP again."
                    Layout.fillWidth: true
                }
            }
        }

        ColumnLayout {
            objectName: "backupSection"
            visible: sheet.hasBackupSection
            spacing: 8
            Layout.fillWidth: true
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                SubtleActionButtonStyle {
                    objectName: "backupButton"
                    text: sheet.sheetState.backupButtonTitle || ""
                    enabled: !!sheet.sheetState.backupButtonEnabled
                    minimumHeight: 34
                    onClicked: sheet.backUpMaps()
                }
                BrandActivityIndicator {
                    objectName: "backupSpinner"
                    visible: !!sheet.sheetState.backupSpinnerVisible
                    controlSize: "small"
                    label: "Backing up maps"
                }
                Item { Layout.fillWidth: true }
            }
            RowLayout {
                objectName: "backupResultRow"
                visible: !!sheet.sheetState.resultRowVisible
                spacing: 8
                Layout.fillWidth: true
                Text {
                    objectName: "backupMessage"
                    text: sheet.backupMessage
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote")
                    color: BrandTheme.whiteLevel(0.86)
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignBaseline
                }
                T.AbstractButton {
                    id: reveal
                    objectName: "revealBackupLink"
                    visible: !!sheet.sheetState.revealLinkVisible
                    text: DesktopTexts.showInFiles
                    padding: 0
                    hoverEnabled: false
                    implicitWidth: implicitContentWidth
                    implicitHeight: implicitContentHeight
                    Accessible.role: Accessible.Link
                    Accessible.name: text
                    Layout.alignment: Qt.AlignBaseline
                    contentItem: Text {
                        text: reveal.text
                        textFormat: Text.PlainText
                        font: BrandTheme.font("footnote")
                        color: BrandTheme.accent
                    }
                    onClicked: sheet.revealBackup()
                }
            }
        }

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            SubtleActionButtonStyle {
                objectName: "resetCancelButton"
                text: "Cancel"
                font: BrandTheme.font("callout", Font.DemiBold)
                minimumHeight: 34
                onClicked: sheet.cancel()
            }
            DestructiveActionButtonStyle {
                objectName: "reinstallButton"
                text: "Reinstall Haltech NSP"
                enabled: !!sheet.sheetState.reinstallButtonEnabled
                minimumHeight: 34
                onClicked: sheet.confirm()
            }
        }
    }
}
