import QtQuick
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
    // Whether the value fits beside the label on the main line.
    readonly property bool valueInline: inlineValue.naturalWidth
        <= mainLine.width - iconSlot.width - label.implicitWidth - 0
           - (check.visible ? check.implicitWidth + mainLine.spacing : 0) - 3 * mainLine.spacing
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
            id: mainLine
            objectName: "haltechDataMainLine"
            spacing: 10
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: row.info.accessibleName || ""
            // The row's one action is its check; the model refuses it when no check may start.
            Accessible.onPressAction: row.checkNow()

            Item {
                id: iconSlot
                implicitWidth: Math.max(16, dataSymbol.side)
                implicitHeight: dataSymbol.side
                Accessible.ignored: true
                BrandSymbol {
                    id: dataSymbol
                    anchors.centerIn: parent
                    name: "tray.and.arrow.down"
                    tint: BrandTheme.mutedText
                    textStyle: "footnote"
                }
            }
            Text {
                id: label
                objectName: "haltechDataLabel"
                text: "Haltech data"
                textFormat: Text.PlainText
                font: BrandTheme.font("callout")
                color: BrandTheme.secondaryText
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 0 }
            BrandStatusValue {
                id: inlineValue
                visible: row.valueInline
                busy: !!row.info.busy
                dotColor: row.info.toneColor || BrandTheme.textMuted
                text: row.info.value || ""
                textFont: BrandTheme.font("callout", Font.Medium)
                textColor: BrandTheme.whiteLevel(0.9)
                indicatorName: "haltechDataIndicator"
                dotName: "haltechDataDot"
                textName: "haltechDataValue"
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
        // A value too long to stand beside the label has a line of its own.
        BrandStatusValue {
            objectName: "haltechDataValueLine"
            visible: !row.valueInline
            busy: !!row.info.busy
            dotColor: row.info.toneColor || BrandTheme.textMuted
            text: row.info.value || ""
            textFont: BrandTheme.font("callout", Font.Medium)
            textColor: BrandTheme.whiteLevel(0.9)
            indicatorName: "haltechDataIndicator"
            dotName: "haltechDataDot"
            textName: "haltechDataValue"
            Layout.leftMargin: 26
            Layout.fillWidth: true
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
