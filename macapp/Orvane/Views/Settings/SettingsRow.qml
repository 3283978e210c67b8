import QtQuick
import QtQuick.Layouts
import Orvane.Theme

// A labelled row: the label on the leading side, the row's content at the
// trailing side.
RowLayout {
    id: row
    property string label
    default property alias content: trailing.data

    spacing: 10
    Layout.fillWidth: true
    Layout.minimumHeight: 30

    Text {
        text: row.label
        textFormat: Text.PlainText
        font: BrandTheme.font("callout")
        color: BrandTheme.textPrimary
        Layout.alignment: Qt.AlignVCenter
    }
    Item { Layout.fillWidth: true }
    RowLayout {
        id: trailing
        spacing: 10
        Layout.alignment: Qt.AlignVCenter
    }
}
