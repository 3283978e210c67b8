import QtQuick
import QtQuick.Layouts
import Orvane.Theme

// One phase of setup: its indicator, title and, when failed or running with
// a detail, one more line. Read as one element: "<title>, <status>".
Item {
    id: row
    // SetupScreenModel's phase map.
    property var phase: ({})

    implicitHeight: content.implicitHeight + 18
    Accessible.role: Accessible.StaticText
    Accessible.name: phase.accessibleName || ""

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 9
        anchors.bottomMargin: 9
        spacing: 12

        StatusIndicator {
            kind: row.phase.indicator || "pending"
            textStyle: "callout"
            Layout.topMargin: 1
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Accessible.ignored: true

            Text {
                text: row.phase.title || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("callout", Font.Medium)
                color: row.phase.titleColor || BrandTheme.textPrimary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Text {
                objectName: "phaseDetail"
                visible: row.phase.detail !== undefined && row.phase.detail !== null
                text: visible ? row.phase.detail : ""
                textFormat: Text.PlainText
                font: BrandTheme.font("footnote")
                color: row.phase.indicator === "failed" ? BrandTheme.error : BrandTheme.secondaryText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
}
