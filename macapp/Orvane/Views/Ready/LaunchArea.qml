import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme
import Orvane.Setup

// Where NSP is opened, watched while it starts, seen open and closed: one
// of five states at a time, chosen by the screen's rules.
ColumnLayout {
    id: area
    property var model
    readonly property var v: model.view

    objectName: "launchArea"
    spacing: 10

    // Orphan NSP.
    Rectangle {
        objectName: "orphanCard"
        visible: area.v.launchArea === "orphan"
        color: BrandTheme.surfaceRaised
        radius: 10
        Layout.fillWidth: true
        implicitHeight: orphanContent.implicitHeight + 28
        ColumnLayout {
            id: orphanContent
            anchors.fill: parent
            anchors.margins: 14
            spacing: 10
            RowLayout {
                spacing: 8
                BrandSymbol {
                    name: "macwindow.badge.plus"
                    tint: BrandTheme.accent
                    textStyle: "callout"
                }
                Text {
                    text: "Haltech NSP is already open from an earlier session."
                    textFormat: Text.PlainText
                    font: BrandTheme.font("callout", Font.DemiBold)
                    color: BrandTheme.textPrimary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
            // A row of buttons that wraps when the window is too narrow for it.
            Flow {
                Layout.fillWidth: true
                spacing: 10
                PrimaryActionButtonStyle {
                    objectName: "useOrphanButton"
                    font: BrandTheme.font("callout", Font.DemiBold)
                    text: "Use It"
                    minimumHeight: 38
                    onClicked: area.model.useOrphan()
                }
                SubtleActionButtonStyle {
                    objectName: "closeOrphanButton"
                    font: BrandTheme.font("callout", Font.DemiBold)
                    text: "Close It"
                    minimumHeight: 38
                    onClicked: area.model.closeOrphan()
                }
            }
        }
    }

    // Closing.
    Rectangle {
        objectName: "closingCard"
        visible: area.v.launchArea === "closing"
        color: area.v.closeTimedOut ? BrandTheme.warningSurface : BrandTheme.surfaceRaised
        radius: 10
        Layout.fillWidth: true
        implicitHeight: closingContent.implicitHeight + 28
        ColumnLayout {
            id: closingContent
            anchors.fill: parent
            anchors.margins: 14
            spacing: 10
            StatusHeader {
                timedOut: !!area.v.closeTimedOut
                title: area.v.closingTitle || ""
                detail: area.v.closingDetail || ""
                Layout.fillWidth: true
            }
            Text {
                visible: !!area.v.closeTimedOut
                text: area.v.closingNote || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("footnote")
                color: BrandTheme.secondaryText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            // A row of buttons that wraps when the window is too narrow for it.
            Flow {
                Layout.fillWidth: true
                visible: !!area.v.closeTimedOut
                spacing: 10
                SubtleActionButtonStyle {
                    objectName: "keepWaitingCloseButton"
                    font: BrandTheme.font("callout", Font.DemiBold)
                    text: "Keep Waiting"
                    minimumHeight: 34
                    onClicked: area.model.keepWaitingForClose()
                }
                SubtleActionButtonStyle {
                    objectName: "stopUpdateButton"
                    font: BrandTheme.font("callout", Font.DemiBold)
                    text: "Stop Haltech Update"
                    minimumHeight: 34
                    onClicked: area.model.stopUpdateAndClose()
                }
                DestructiveActionButtonStyle {
                    objectName: "forceQuitButton"
                    font: BrandTheme.font("callout", Font.DemiBold)
                    text: "Force Quit NSP…"
                    minimumHeight: 34
                    onClicked: area.model.forceQuit()
                }
            }
        }
    }

    // Starting.
    Rectangle {
        objectName: "startingCard"
        visible: area.v.launchArea === "starting"
        color: BrandTheme.surfaceRaised
        radius: 10
        Layout.fillWidth: true
        implicitHeight: startingContent.implicitHeight + 28
        ColumnLayout {
            id: startingContent
            anchors.fill: parent
            anchors.margins: 14
            spacing: 10
            StatusHeader {
                timedOut: !!area.v.startTimedOut
                title: area.v.startingTitle || ""
                detail: area.v.startingDetail || ""
                Layout.fillWidth: true
            }
            // A row of buttons that wraps when the window is too narrow for it.
            Flow {
                Layout.fillWidth: true
                visible: !!area.v.startTimedOut
                spacing: 10
                SubtleActionButtonStyle {
                    objectName: "keepWaitingWindowButton"
                    font: BrandTheme.font("callout", Font.DemiBold)
                    text: "Keep Waiting"
                    minimumHeight: 34
                    onClicked: area.model.keepWaitingForWindow()
                }
                PrimaryActionButtonStyle {
                    objectName: "closeAndRetryButton"
                    font: BrandTheme.font("callout", Font.DemiBold)
                    text: "Close and Try Again"
                    minimumHeight: 34
                    onClicked: area.model.closeAndRetry()
                }
            }
        }
    }

    // Running.
    RowLayout {
        objectName: "runningRow"
        visible: area.v.launchArea === "running"
        spacing: 12
        Layout.fillWidth: true
        Rectangle {
            objectName: "runningPill"
            color: BrandTheme.surfaceRaised
            radius: 10
            implicitHeight: 50
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: "Haltech NSP is open"
            Row {
                anchors.centerIn: parent
                spacing: 10
                Rectangle {
                    width: 9
                    height: 9
                    radius: 4.5
                    color: BrandTheme.positive
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: "Haltech NSP is open"
                    textFormat: Text.PlainText
                    font: BrandTheme.font("headline")
                    color: BrandTheme.textPrimary
                }
            }
        }
        SubtleActionButtonStyle {
            objectName: "closeNSPButton"
            text: "Close Haltech NSP"
            minimumHeight: 50
            onClicked: area.model.closeNSP()
        }
    }

    // Idle.
    ColumnLayout {
        objectName: "idleControls"
        visible: area.v.launchArea === "idle"
        spacing: 10
        Layout.fillWidth: true
        PrimaryActionButtonStyle {
            id: open
            objectName: "openNSPButton"
            text: "Open Haltech NSP"
            enabled: !!area.v.canLaunchNSP
            opacity: enabled ? 1 : 0.45
            minimumHeight: 52
            Layout.fillWidth: true
            onClicked: area.model.openNSP()
            contentItem: Item {
                implicitWidth: openLabel.implicitWidth
                implicitHeight: openLabel.implicitHeight
                Row {
                    id: openLabel
                    anchors.centerIn: parent
                    spacing: 8
                    BrandSymbol {
                        name: "play.fill"
                        tint: BrandTheme.accentInk
                        textStyle: "callout"
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: open.text
                        textFormat: Text.PlainText
                        font: BrandTheme.font("headline")
                        color: BrandTheme.accentInk
                    }
                }
            }
        }
        LinkButton {
            objectName: "openDatalogViewerButton"
            visible: !!area.v.hasDatalogViewer
            enabled: !!area.v.canOpenDatalogViewer
            text: "Open Datalog Viewer"
            fontStyle: "callout"
            Layout.alignment: Qt.AlignHCenter
            onClicked: area.model.openDatalogViewer()
        }
        RowLayout {
            objectName: "prewarmLine"
            visible: !!area.v.prewarmLine
            spacing: 8
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            Layout.fillWidth: true
            BrandActivityIndicator {
                objectName: "prewarmIndicator"
                controlSize: "mini"
                Layout.topMargin: 2 + Math.max(0, (prewarmText.implicitHeight / Math.max(1, prewarmText.lineCount) - height) / 2)
                Layout.alignment: Qt.AlignTop
            }
            Text {
                id: prewarmText
                objectName: "prewarmText"
                text: area.v.prewarmText || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("caption")
                color: BrandTheme.secondaryText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
            }
            LinkButton {
                objectName: "skipPrewarmButton"
                text: "Skip"
                fontStyle: "caption"
                Layout.leftMargin: 4
                Layout.alignment: Qt.AlignTop
                onClicked: area.model.skipPrewarm()
            }
        }
    }
}
