import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Kit
import Orvane.Theme

// The state of the maker's data with its check button and, for some states,
// a second line.
Item {
    id: row
    // ReadyScreenModel's data map.
    property var info: ({})
    signal checkNow()

    objectName: "haltechDataRow"
    implicitHeight: content.implicitHeight + 18

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 9
        anchors.bottomMargin: 9
        spacing: 6

        RowLayout {
            objectName: "haltechDataMainLine"
            spacing: 10
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: row.info.accessibleName || ""
            // The row's one action is its check; the model refuses it when no check may start.
            Accessible.onPressAction: row.checkNow()

            Image {
                source: BrandTheme.symbolSource("tray.and.arrow.down", BrandTheme.mutedText)
                sourceSize: Qt.size(36, 36)
                Layout.preferredWidth: 12
                Layout.preferredHeight: 12
                Layout.leftMargin: 2
                Layout.rightMargin: 2
                Accessible.ignored: true
            }
            Text {
                text: "Haltech data"
                textFormat: Text.PlainText
                font: BrandTheme.font("callout")
                color: BrandTheme.secondaryText
            }
            Item { Layout.fillWidth: true }
            BusyIndicator {
                visible: !!row.info.busy
                running: visible
                implicitWidth: 14
                implicitHeight: 14
                palette.dark: BrandTheme.accent
            }
            Rectangle {
                visible: !row.info.busy
                width: 7
                height: 7
                radius: 3.5
                color: row.info.toneColor || BrandTheme.textMuted
                Accessible.ignored: true
            }
            Text {
                objectName: "haltechDataValue"
                text: row.info.value || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("callout", Font.Medium)
                color: BrandTheme.whiteLevel(0.9)
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.maximumWidth: 200
            }
            T.AbstractButton {
                id: check
                objectName: "haltechDataCheckButton"
                visible: row.info.buttonShown !== false
                text: row.info.buttonTitle || ""
                enabled: !!row.info.canCheck
                hoverEnabled: false
                leftPadding: 8
                rightPadding: 8
                topPadding: 3
                bottomPadding: 3
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                Accessible.role: Accessible.Button
                Accessible.name: text
                contentItem: Text {
                    text: check.text
                    textFormat: Text.PlainText
                    font: BrandTheme.font("caption", Font.DemiBold)
                    color: check.enabled ? BrandTheme.accent : BrandTheme.mutedText
                }
                background: Rectangle {
                    radius: 6
                    color: check.enabled ? BrandTheme.accentTint : BrandTheme.whiteAt(0.04)
                }
                onClicked: row.checkNow()
            }
        }
        Text {
            objectName: "haltechDataNote"
            visible: row.info.note !== undefined && row.info.note !== null
            text: visible ? row.info.note : ""
            textFormat: Text.PlainText
            font: BrandTheme.font("caption")
            color: BrandTheme.mutedText
            wrapMode: Text.Wrap
            Layout.leftMargin: 26
            Layout.fillWidth: true
        }
        AppErrorCard {
            objectName: "haltechDataErrorCard"
            visible: row.info.error !== undefined && row.info.error !== null
            error: visible ? row.info.error : ({})
            Layout.topMargin: 4
            Layout.fillWidth: true
        }
    }
}
