import QtQuick
import QtQuick.Layouts
import Orvane.Theme

// One fact row of the reinstall sheet: a symbol in the row's colour and a
// text shown verbatim.
RowLayout {
    id: row
    property string icon
    property color tint
    property string text

    spacing: 10

    Item {
        Layout.preferredWidth: 16
        Layout.preferredHeight: 14
        Layout.topMargin: 1
        Layout.alignment: Qt.AlignTop
        Accessible.ignored: true
        Image {
            anchors.centerIn: parent
            width: 12
            height: 12
            source: BrandTheme.symbolSource(row.icon, row.tint)
            sourceSize: Qt.size(36, 36)
        }
    }
    Text {
        text: row.text
        textFormat: Text.PlainText
        font: BrandTheme.font("footnote")
        color: BrandTheme.whiteLevel(0.86)
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
    }
}
