import QtQuick
import QtQuick.Layouts
import Orvane.Theme

// The header at the top of the setup and ready screens.
ColumnLayout {
    id: header
    property string subtitle

    spacing: 10

    RowLayout {
        spacing: 12

        CVNBrandMark {
            objectName: "brandMark"
            markHeight: 24
            Layout.alignment: Qt.AlignVCenter
        }
        Rectangle {
            implicitWidth: 1
            implicitHeight: 22
            color: BrandTheme.whiteAt(0.14)
            Accessible.ignored: true
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 1
            Layout.alignment: Qt.AlignVCenter

            Text {
                objectName: "productName"
                text: "Orvane"
                textFormat: Text.PlainText
                font: BrandTheme.font("title2", Font.DemiBold)
                color: BrandTheme.textPrimary
            }
            Text {
                objectName: "byline"
                text: "by " + BrandTheme.makerName
                textFormat: Text.PlainText
                font: BrandTheme.font("caption", Font.Medium)
                color: BrandTheme.mutedText
            }
        }
    }

    Text {
        objectName: "subtitle"
        text: header.subtitle
        textFormat: Text.PlainText
        font: BrandTheme.font("callout")
        color: BrandTheme.secondaryText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
