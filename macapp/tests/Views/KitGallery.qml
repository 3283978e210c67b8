import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme

// Every kit view once, for the offscreen screenshots. `outside` is text from
// outside the program (markup and an image address included).
Rectangle {
    id: gallery
    property string outside: ""
    width: 420
    height: column.implicitHeight + 32
    color: BrandTheme.background

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: gallery.width - 32
        spacing: 12

        BrandHeaderView {
            objectName: "header"
            subtitle: "Set up the Windows workspace for Haltech NSP. " + gallery.outside
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 8
            PrimaryActionButtonStyle { objectName: "primary"; text: "Open NSP"; minimumHeight: 44 }
            PrimaryActionButtonStyle { objectName: "primaryPressed"; text: "Pressed"; minimumHeight: 44; down: true }
            PrimaryActionButtonStyle { objectName: "primaryDisabled"; text: "Disabled"; minimumHeight: 44; enabled: false }
        }
        RowLayout {
            spacing: 8
            SubtleActionButtonStyle { objectName: "subtle"; text: "Check Now"; minimumHeight: 32 }
            SubtleActionButtonStyle { objectName: "subtleDisabled"; text: "Disabled"; minimumHeight: 32; enabled: false }
            DestructiveActionButtonStyle { objectName: "destructive"; text: "Reset"; minimumHeight: 32 }
            DestructiveActionButtonStyle { objectName: "destructivePressed"; text: "Pressed"; minimumHeight: 32; down: true }
        }
        RowLayout {
            enabled: false
            DestructiveActionButtonStyle { objectName: "destructiveInDisabledRow"; text: "Inside"; minimumHeight: 32 }
            DimWhenDisabled { objectName: "dimmed"; Rectangle { implicitWidth: 40; implicitHeight: 20; color: BrandTheme.positive } }
        }
        Repeater {
            model: [0, 0.5, 0.125, 1.2, -0.3, NaN]
            BrandProgressBar {
                objectName: "progress" + index
                progress: modelData
                label: "Setup progress"
                Layout.preferredWidth: 300
            }
        }
        BrandScrollContainer {
            objectName: "scroll"
            Layout.fillWidth: true
            Layout.preferredHeight: 24
            Repeater {
                model: 4
                Text { text: "Step " + (index + 1); textFormat: Text.PlainText; color: BrandTheme.textPrimary; font: BrandTheme.font("footnote") }
            }
        }
        BrandRowDivider { objectName: "divider"; leadingInset: 24; Layout.fillWidth: true }
        BrandSettingsLink {
            objectName: "settingsLink"
            accessibilityLabelText: "Open Settings"
            Text { text: "Settings…"; textFormat: Text.PlainText; color: BrandTheme.accent; font: BrandTheme.font("footnote") }
        }
        AppErrorCard {
            objectName: "plainCard"
            error: ({ title: "Couldn't start Haltech NSP", message: "The workspace did not answer." })
            primaryAction: function() {}
            Layout.fillWidth: true
        }
        AppErrorCard {
            objectName: "detailsCard"
            error: ({ title: "Setup paused " + gallery.outside, message: "Try again. " + gallery.outside,
                      details: "wineboot exited with 67 " + gallery.outside, primaryActionTitle: "Try Again" })
            primaryAction: function() {}
            secondaryActionTitle: "Show Log"
            secondaryAction: function() {}
            showDetails: true
            Layout.fillWidth: true
        }
    }
}
