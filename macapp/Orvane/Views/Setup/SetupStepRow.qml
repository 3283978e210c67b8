import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme

// One setup step: indicator, title, its time, the detail of a running or
// failed step (two lines at most) and, when the step measures itself, a bar.
// Read as one element with the step's progress as its value.
Item {
    id: row
    // SetupScreenModel's step map.
    property var step: ({})
    // The time text at the last tick of the screen's clock; "" for none.
    property string timeText

    implicitHeight: content.implicitHeight + 14
    Accessible.role: Accessible.StaticText
    Accessible.name: step.accessibleName || ""
    Accessible.description: step.accessibleValue || ""

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 7
        anchors.bottomMargin: 7
        spacing: 12

        StatusIndicator {
            kind: row.step.indicator || "pending"
            textStyle: "footnote"
            Layout.topMargin: 1
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            spacing: 3
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop

            RowLayout {
                Layout.fillWidth: true
                Text {
                    objectName: "stepTitle"
                    text: row.step.title || ""
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote", Font.Medium)
                    color: row.step.titleColor || BrandTheme.textPrimary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignBaseline
                }
                Text {
                    objectName: "stepTime"
                    visible: row.timeText !== ""
                    text: row.timeText
                    textFormat: Text.PlainText
                    font: BrandTheme.font("caption")
                    color: BrandTheme.mutedText
                    Layout.alignment: Qt.AlignBaseline
                }
            }
            Text {
                objectName: "stepDetail"
                visible: row.step.detail !== undefined && row.step.detail !== null
                text: visible ? row.step.detail : ""
                textFormat: Text.PlainText
                font: BrandTheme.font("caption")
                color: row.step.detailColor || BrandTheme.secondaryText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            BrandProgressBar {
                visible: row.step.progress !== undefined && row.step.progress !== null
                progress: visible ? row.step.progress : 0
                label: row.step.title || ""
                Layout.fillWidth: true
                Layout.topMargin: 4
                Accessible.ignored: true
            }
        }
    }
}
