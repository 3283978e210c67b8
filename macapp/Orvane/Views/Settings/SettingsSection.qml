import QtQuick
import QtQuick.Layouts
import Orvane.Theme

// One section of a grouped form: a plain header above its rows, which sit
// on the surface colour in a rounded box.
ColumnLayout {
    id: section
    property string title
    default property alias rows: box.data

    spacing: 6
    Layout.fillWidth: true

    Text {
        text: section.title
        textFormat: Text.PlainText
        font: BrandTheme.font("footnote", Font.DemiBold)
        color: BrandTheme.secondaryText
        Layout.leftMargin: 4
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Rectangle {
        color: BrandTheme.surface
        radius: 10
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight + 8

        ColumnLayout {
            id: box
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: 4
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 0
        }
    }
}
