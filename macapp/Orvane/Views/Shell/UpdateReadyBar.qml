import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Theme

// The bar that says a downloaded update of Orvane waits for a relaunch.
Rectangle {
    id: bar
    property string text
    signal relaunch()

    objectName: "updateReadyBar"
    color: BrandTheme.accentTint
    implicitHeight: row.implicitHeight + 20
    implicitWidth: row.implicitWidth + 32

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 10

        Image {
            source: BrandTheme.symbolSource("arrow.down.circle.fill", BrandTheme.accent)
            sourceSize: Qt.size(36, 36)
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            Accessible.ignored: true
        }
        Text {
            objectName: "updateReadyText"
            text: bar.text
            textFormat: Text.PlainText
            font: BrandTheme.font("footnote", Font.Medium)
            color: BrandTheme.whiteLevel(0.94)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        T.Button {
            id: relaunchButton
            objectName: "relaunchButton"
            text: "Relaunch Now"
            hoverEnabled: false
            leftPadding: 10
            rightPadding: 10
            topPadding: 5
            bottomPadding: 5
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            Accessible.name: text
            contentItem: Text {
                text: relaunchButton.text
                textFormat: Text.PlainText
                font: BrandTheme.font("caption", Font.DemiBold)
                color: BrandTheme.accentInk
            }
            background: Rectangle {
                radius: 6
                color: BrandTheme.accent
            }
            onClicked: bar.relaunch()
        }
    }
}
