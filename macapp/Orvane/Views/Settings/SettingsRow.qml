import QtQuick
import QtQuick.Layouts
import Orvane.Theme

// A labelled row: the label on the leading side, the row's content at the
// trailing side. A value text given `Layout.fillWidth` takes the room the
// label leaves and wraps there, aligned to the trailing edge.
RowLayout {
    id: row
    property string label
    default property alias content: trailing.data

    spacing: 10
    Layout.fillWidth: true
    Layout.minimumHeight: 30

    Text {
        objectName: "settingsRowLabel"
        text: row.label
        textFormat: Text.PlainText
        font: BrandTheme.font("callout")
        color: BrandTheme.textPrimary
        Layout.alignment: Qt.AlignVCenter
    }
    RowLayout {
        id: trailing
        spacing: 10
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
        Layout.alignment: Qt.AlignVCenter
        Item { Layout.fillWidth: true }
    }
}
