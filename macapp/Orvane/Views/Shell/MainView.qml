import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme
import Orvane.Shell

// The main window's root: the update-ready bar and the banner above the
// screen the controller selects, and the window's alerts and reinstall
// sheet. Every decision is the controllers'; every control calls one of them.
Rectangle {
    id: root
    property var app
    property var shell
    readonly property var controller: shell.controller

    objectName: "mainView"
    color: BrandTheme.background
    implicitWidth: 540
    implicitHeight: 680
    readonly property int minimumWidth: 500
    readonly property int minimumHeight: 600

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The update bar and the banner are made the first time they show:
        // most starts show neither.
        PresentedOnce {
            presented: root.shell.updateBarVisible
            visible: presented
            file: Qt.resolvedUrl("UpdateReadyBar.qml")
            properties: ({text: Qt.binding(() => root.shell.updateBarText)})
            Layout.fillWidth: true
            onLoaded: item.relaunch.connect(function() { root.app.installDeferredUpdateNow() })
        }
        PresentedOnce {
            presented: root.shell.bannerVisible
            visible: presented
            file: Qt.resolvedUrl("BannerNoticeBar.qml")
            properties: ({
                message: Qt.binding(() => root.shell.bannerMessage),
                bannerStyle: Qt.binding(() => root.shell.bannerStyle)
            })
            Layout.fillWidth: true
            onLoaded: item.dismiss.connect(function() { root.controller.dismissNotice() })
        }
        // The switch is immediate; each screen is made afresh when it is
        // shown. By its file rather than its type, so the start compiles and
        // loads only the QML of the screen it shows.
        Loader {
            readonly property string screen: root.shell.screen === "ready" ? "readyScreen" : "setupScreen"
            // The screen last made. The first value of `screen` and the
            // completion both ask for a screen; it is made once.
            property string made: ""
            function show() {
                if (made === screen)
                    return
                made = screen
                setSource(root.shell.screenSource, {app: root.app, shell: root.shell})
            }
            objectName: screen
            onScreenChanged: show()
            Component.onCompleted: show()
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    // The alerts and the reinstall sheet are made when first presented and
    // kept from then on, so the first frame lays out none of their text and
    // the start compiles none of their QML.
    PresentedOnce {
        anchors.fill: parent
        presented: root.controller.showForceQuitConfirmation
        file: Qt.resolvedUrl("ShellAlert.qml")
        properties: ({
            objectName: "forceQuitAlert",
            presented: Qt.binding(() => root.controller.showForceQuitConfirmation),
            title: "Force quit Haltech NSP?",
            message: "Unsaved map changes will be lost. If NSP is writing to your ECU, the ECU may need a recovery reflash.",
            buttons: [
                {title: "Force Quit NSP", role: "destructive", action: function() { root.controller.confirmForceQuitNSP() }},
                {title: "Cancel", role: "cancel"}
            ]
        })
        onLoaded: item.dismissed.connect(function() {
            if (root.controller.showForceQuitConfirmation) root.controller.showForceQuitConfirmation = false
        })
    }
    PresentedOnce {
        anchors.fill: parent
        presented: root.controller.showCancelDotNetConfirmation
        file: Qt.resolvedUrl("ShellAlert.qml")
        properties: ({
            objectName: "stopSetupAlert",
            presented: Qt.binding(() => root.controller.showCancelDotNetConfirmation),
            title: "Stop setup?",
            message: "The .NET install will start again from the beginning next time.",
            buttons: [
                {title: "Keep Going", role: "cancel"},
                {title: "Stop Setup", role: "destructive", action: function() { root.controller.cancelSetup() }}
            ]
        })
        onLoaded: item.dismissed.connect(function() {
            if (root.controller.showCancelDotNetConfirmation) root.controller.showCancelDotNetConfirmation = false
        })
    }
    PresentedOnce {
        anchors.fill: parent
        presented: root.controller.showMoveToApplicationsPrompt
        file: Qt.resolvedUrl("ShellAlert.qml")
        properties: ({
            objectName: "moveToApplicationsAlert",
            presented: Qt.binding(() => root.controller.showMoveToApplicationsPrompt),
            title: DesktopTexts.moveToApplicationsTitle,
            message: DesktopTexts.moveToApplicationsMessage,
            buttons: [
                {title: DesktopTexts.moveToApplicationsButton, role: "", action: function() { root.controller.confirmMoveToApplications() }},
                {title: "Not Now", role: "cancel"}
            ]
        })
        onLoaded: item.dismissed.connect(function() {
            if (root.controller.showMoveToApplicationsPrompt) root.controller.showMoveToApplicationsPrompt = false
        })
    }
    PresentedOnce {
        anchors.fill: parent
        presented: root.controller.showResetConfirmation
        file: Qt.resolvedUrl("ResetNSPSetupSheet.qml")
        properties: ({
            presented: Qt.binding(() => root.controller.showResetConfirmation),
            isResetting: Qt.binding(() => root.controller.isResetting),
            isBackingUpMaps: Qt.binding(() => root.controller.isBackingUpMaps),
            backupMessage: Qt.binding(() => root.shell.mapsBackupMessage),
            sheetState: Qt.binding(() => root.shell.resetSheet)
        })
        onLoaded: {
            item.cancel.connect(function() { root.controller.showResetConfirmation = false })
            item.confirm.connect(function() { root.controller.confirmResetWindowsEnvironment() })
            item.backUpMaps.connect(function() { root.controller.backUpMapsFirst() })
            item.revealBackup.connect(function() { root.controller.revealLastMapsBackup() })
        }
    }
}
