import QtQuick
import Orvane.Theme

// Stands in for the setup and ready screens until they are built.
Item {
    id: placeholder
    property string screen: "setup"

    objectName: screen === "ready" ? "readyScreen" : "setupScreen"

    Text {
        anchors.centerIn: parent
        text: placeholder.screen === "ready" ? "Ready" : "Setup"
        textFormat: Text.PlainText
        font: BrandTheme.font("headline")
        color: BrandTheme.secondaryText
    }
}
