import QtQuick
import QtQuick.Layouts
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

        UpdateReadyBar {
            visible: root.shell.updateBarVisible
            text: root.shell.updateBarText
            Layout.fillWidth: true
            onRelaunch: root.app.installDeferredUpdateNow()
        }
        BannerNoticeBar {
            visible: root.shell.bannerVisible
            message: root.shell.bannerMessage
            bannerStyle: root.shell.bannerStyle
            Layout.fillWidth: true
            onDismiss: root.controller.dismissNotice()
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
    // kept from then on, so the first frame lays out none of their text.
    PresentedOnce {
        presented: root.controller.showForceQuitConfirmation
        sourceComponent: ShellAlert {
            objectName: "forceQuitAlert"
            presented: root.controller.showForceQuitConfirmation
            title: "Force quit Haltech NSP?"
            message: "Unsaved map changes will be lost. If NSP is writing to your ECU, the ECU may need a recovery reflash."
            buttons: [
                {title: "Force Quit NSP", role: "destructive", action: function() { root.controller.confirmForceQuitNSP() }},
                {title: "Cancel", role: "cancel"}
            ]
            onDismissed: if (root.controller.showForceQuitConfirmation) root.controller.showForceQuitConfirmation = false
        }
    }
    PresentedOnce {
        presented: root.controller.showCancelDotNetConfirmation
        sourceComponent: ShellAlert {
            objectName: "stopSetupAlert"
            presented: root.controller.showCancelDotNetConfirmation
            title: "Stop setup?"
            message: "The .NET install will start again from the beginning next time."
            buttons: [
                {title: "Keep Going", role: "cancel"},
                {title: "Stop Setup", role: "destructive", action: function() { root.controller.cancelSetup() }}
            ]
            onDismissed: if (root.controller.showCancelDotNetConfirmation) root.controller.showCancelDotNetConfirmation = false
        }
    }
    PresentedOnce {
        presented: root.controller.showMoveToApplicationsPrompt
        sourceComponent: ShellAlert {
            objectName: "moveToApplicationsAlert"
            presented: root.controller.showMoveToApplicationsPrompt
            title: DesktopTexts.moveToApplicationsTitle
            message: DesktopTexts.moveToApplicationsMessage
            buttons: [
                {title: DesktopTexts.moveToApplicationsButton, role: "", action: function() { root.controller.confirmMoveToApplications() }},
                {title: "Not Now", role: "cancel"}
            ]
            onDismissed: if (root.controller.showMoveToApplicationsPrompt) root.controller.showMoveToApplicationsPrompt = false
        }
    }
    PresentedOnce {
        presented: root.controller.showResetConfirmation
        sourceComponent: ResetNSPSetupSheet {
            presented: root.controller.showResetConfirmation
            isResetting: root.controller.isResetting
            isBackingUpMaps: root.controller.isBackingUpMaps
            backupMessage: root.shell.mapsBackupMessage
            sheetState: root.shell.resetSheet
            onCancel: root.controller.showResetConfirmation = false
            onConfirm: root.controller.confirmResetWindowsEnvironment()
            onBackUpMaps: root.controller.backUpMapsFirst()
            onRevealBackup: root.controller.revealLastMapsBackup()
        }
    }
}
