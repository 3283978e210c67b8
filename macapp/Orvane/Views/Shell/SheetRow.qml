import QtQuick
import QtQuick.Layouts
import Orvane.Kit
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
        Layout.preferredWidth: Math.max(16, symbol.side)
        Layout.preferredHeight: symbol.side
        Layout.topMargin: 1
        Layout.alignment: Qt.AlignTop
        Accessible.ignored: true
        BrandSymbol {
            id: symbol
            anchors.centerIn: parent
            name: row.icon
            tint: row.tint
            textStyle: "footnote"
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
