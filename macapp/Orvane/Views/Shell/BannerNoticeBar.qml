import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Theme

// The main window's one transient banner, coloured by its kind. It starts no
// timer: how long it stays is the controller's business.
Rectangle {
    id: banner
    property string message
    // {kind, symbol, symbolColor, background} from the shell's rules.
    property var bannerStyle: ({})
    signal dismiss()

    objectName: "bannerNoticeBar"
    color: bannerStyle.background ? BrandTheme[bannerStyle.background] : BrandTheme.accentTint
    implicitHeight: row.implicitHeight + 20
    implicitWidth: row.implicitWidth + 32

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 8

        Image {
            objectName: "bannerSymbol"
            source: banner.bannerStyle.symbol
                    ? BrandTheme.symbolSource(banner.bannerStyle.symbol, BrandTheme[banner.bannerStyle.symbolColor]) : ""
            sourceSize: Qt.size(36, 36)
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            Accessible.ignored: true
        }
        Text {
            objectName: "bannerMessage"
            text: banner.message
            textFormat: Text.PlainText
            font: BrandTheme.font("footnote", Font.Medium)
            color: BrandTheme.whiteLevel(0.94)
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Item {
            Layout.minimumWidth: 8
        }
        T.Button {
            id: dismissButton
            objectName: "dismissButton"
            hoverEnabled: false
            padding: 0
            implicitWidth: 22
            implicitHeight: 22
            Accessible.role: Accessible.Button
            Accessible.name: "Dismiss"
            contentItem: Item {
                Image {
                    anchors.centerIn: parent
                    width: 10
                    height: 10
                    source: BrandTheme.symbolSource("xmark", BrandTheme.whiteLevel(0.78))
                    sourceSize: Qt.size(30, 30)
                }
            }
            background: Item {}
            onClicked: banner.dismiss()
        }
    }
}
