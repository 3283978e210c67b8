import QtQuick
import QtQuick.Window
import Orvane.Theme

// The settings window; its tabs come with the settings screens.
Window {
    id: window
    required property var app
    required property var shell

    objectName: "settingsWindow"
    title: "Orvane Settings"
    width: 520
    height: 420
    color: BrandTheme.background
    visible: false

    Text {
        objectName: "settingsPlaceholder"
        anchors.centerIn: parent
        text: "Settings"
        textFormat: Text.PlainText
        font: BrandTheme.font("headline")
        color: BrandTheme.secondaryText
    }
}
