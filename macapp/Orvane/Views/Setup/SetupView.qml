import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme
import Orvane.Screens

// The setup screen: the header, the missing-files card, the explanation or
// the progress, the phases and steps, the last error, and the action and
// support rows. Every value comes from SetupScreenModel; every press goes
// back to it.
Item {
    id: screen
    property var app
    property var shell
    // The "Show details" group; collapsed each time the screen is made.
    property bool showStepDetails: false

    objectName: "setupView"

    SetupScreenModel {
        id: setupModel
        shell: screen.shell
        increasedContrast: !Qt.colorEqual(BrandTheme.mutedText, BrandTheme.textMuted)
    }
    Timer {
        interval: setupModel.progressRedrawMs
        repeat: true
        running: setupModel.showProgress
        onTriggered: setupModel.redrawProgress()
    }
    Timer {
        interval: setupModel.elapsedRedrawMs
        repeat: true
        running: setupModel.hasRunningStep
        onTriggered: setupModel.redrawStepTimes()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 22
        spacing: 16

        BrandHeaderView {
            objectName: "setupHeader"
            subtitle: setupModel.subtitle
            Layout.fillWidth: true
        }

        // The error cards are made only while they show, from the kit's
        // file: most starts have none, and compile none.
        Loader {
            active: setupModel.missingFilesError !== undefined && setupModel.missingFilesError !== null
            visible: active
            Layout.fillWidth: true
            Component.onCompleted: setSource("qrc:/Orvane/Kit/AppErrorCard.qml", {
                objectName: "setupMissingFilesCard",
                error: Qt.binding(() => setupModel.missingFilesError ?? ({})),
                secondaryActionTitle: "Create Support File…",
                secondaryAction: function() { setupModel.createSupportFile() }
            })
        }

        BrandScrollContainer {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 14

                Rectangle {
                    objectName: "setupIntroCard"
                    visible: setupModel.showIntro
                    color: BrandTheme.surface
                    radius: 10
                    Layout.fillWidth: true
                    implicitHeight: intro.implicitHeight + 28
                    ColumnLayout {
                        id: intro
                        anchors.fill: parent
                        anchors.margins: 14
                        spacing: 8
                        Text {
                            text: "What setup does"
                            textFormat: Text.PlainText
                            font: BrandTheme.font("headline")
                            color: BrandTheme.textPrimary
                        }
                        Text {
                            text: DesktopTexts.setupWhatItDoes
                            textFormat: Text.PlainText
                            font: BrandTheme.font("callout")
                            color: BrandTheme.secondaryText
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        Text {
                            text: DesktopTexts.setupDownloadNote
                            textFormat: Text.PlainText
                            font: BrandTheme.font("footnote")
                            color: BrandTheme.mutedText
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }

                // The progress shows only while setup runs or has run: made
                // from its file the first time it shows, and kept.
                PresentedOnce {
                    presented: setupModel.showProgress
                    visible: presented
                    file: Qt.resolvedUrl("SetupProgressCard.qml")
                    properties: ({setupModel: setupModel})
                    Layout.fillWidth: true
                }

                ColumnLayout {
                    spacing: 10
                    Layout.fillWidth: true

                    Rectangle {
                        objectName: "setupPhaseList"
                        color: BrandTheme.surface
                        radius: 10
                        Layout.fillWidth: true
                        implicitHeight: phaseColumn.implicitHeight + 12
                        Column {
                            id: phaseColumn
                            y: 6
                            width: parent.width
                            Repeater {
                                model: setupModel.phases
                                delegate: Column {
                                    required property var modelData
                                    required property int index
                                    width: phaseColumn.width
                                    BrandRowDivider {
                                        visible: index > 0
                                        leadingInset: 38
                                        width: parent.width
                                    }
                                    SetupPhaseRow {
                                        objectName: "setupPhaseRow" + index
                                        phase: modelData
                                        width: parent.width
                                    }
                                }
                            }
                        }
                    }

                    BrandDisclosure {
                        objectName: "setupShowDetails"
                        text: "Show details"
                        expanded: screen.showStepDetails
                        textStyle: "footnote"
                        onToggled: screen.showStepDetails = checked
                    }

                    // Collapsed at start: the rows' file is compiled only when
                    // the details first show, and the rows are made while they do.
                    Loader {
                        active: screen.showStepDetails
                        visible: active
                        Layout.fillWidth: true
                        Layout.topMargin: 6
                        Component.onCompleted: setSource("SetupStepList.qml", {setupModel: setupModel})
                    }
                }

                Loader {
                    active: setupModel.setupError !== undefined && setupModel.setupError !== null
                    visible: active
                    Layout.fillWidth: true
                    Component.onCompleted: setSource("qrc:/Orvane/Kit/AppErrorCard.qml", {
                        objectName: "setupErrorCard",
                        error: Qt.binding(() => setupModel.setupError ?? ({})),
                        secondaryActionTitle: "Show Logs",
                        secondaryAction: function() { setupModel.showLogs() }
                    })
                }
            }
        }

        RowLayout {
            objectName: "setupActionRow"
            spacing: 12
            Layout.fillWidth: true

            PresentedOnce {
                presented: setupModel.isSettingUp
                visible: presented
                file: Qt.resolvedUrl("SetupRunningActions.qml")
                properties: ({setupModel: setupModel})
                Layout.fillWidth: true
            }
            PrimaryActionButtonStyle {
                objectName: "setupPrimaryButton"
                visible: !setupModel.isSettingUp
                text: setupModel.primaryTitle
                enabled: setupModel.primaryEnabled
                opacity: enabled ? 1 : 0.45
                minimumHeight: 48
                Layout.fillWidth: true
                onClicked: setupModel.startSetup()
            }
        }

        SupportLinks {
            Layout.fillWidth: true
            onShowLogs: setupModel.showLogs()
            onCreateSupportFile: setupModel.createSupportFile()
            onAbout: if (screen.app) screen.app.openWindow("about")
        }
    }

    // Return presses the primary button while it is shown.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !setupModel.isSettingUp && setupModel.primaryEnabled && screen.visible
        onActivated: setupModel.startSetup()
    }
}
