import QtQuick
import QtQuick.Window
import Orvane.Theme

// The about window "about", one size, centred on the screen; its content
// comes with the about screen.
Window {
    id: window
    required property var app
    required property var shell

    objectName: "aboutWindow"
    title: "About Orvane"
    width: 380
    height: 320
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    x: Screen.virtualX + (Screen.width - width) / 2
    y: Screen.virtualY + (Screen.height - height) / 2
    color: BrandTheme.background
    visible: false

    Text {
        objectName: "aboutPlaceholder"
        anchors.centerIn: parent
        text: "Orvane"
        textFormat: Text.PlainText
        font: BrandTheme.font("title2", Font.DemiBold)
        color: BrandTheme.textPrimary
    }
}
