import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Orvane.Theme

// A launch card's head: a spinner until the state times out, a title and a detail.
RowLayout {
    id: header
    property bool timedOut: false
    property string title
    property string detail

    spacing: 10

    BusyIndicator {
        visible: !header.timedOut
        running: visible
        implicitWidth: 20
        implicitHeight: 20
        palette.dark: BrandTheme.accent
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
