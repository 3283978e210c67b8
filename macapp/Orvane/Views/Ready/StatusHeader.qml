import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme

// A launch card's head: a spinner until the state times out, a title and a detail.
RowLayout {
    id: header
    property bool timedOut: false
    property string title
    property string detail

    spacing: 10

    BrandActivityIndicator {
        objectName: "activityIndicator"
        visible: !header.timedOut
        controlSize: "small"
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text {
            objectName: "statusTitle"
            text: header.title
            textFormat: Text.PlainText
            font: BrandTheme.font("headline")
            color: BrandTheme.textPrimary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            objectName: "statusDetail"
            text: header.detail
            textFormat: Text.PlainText
            font: BrandTheme.font("footnote")
            color: BrandTheme.secondaryText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
