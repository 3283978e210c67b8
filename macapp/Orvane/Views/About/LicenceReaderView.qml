import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Kit
import Orvane.Theme
import Orvane.About

// One notice's full licence text, read from the licence file each time the
// reader is shown, with "Back" and "Copy Licence".
Item {
    id: reader
    property var notice: null
    property var about
    signal back()

    readonly property string licenceText: notice ? about.licenceText(notice.id) : ""

    objectName: "licenceReader"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 22
        spacing: 14

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            T.AbstractButton {
                id: backButton
                objectName: "backButton"
                text: "Back"
                padding: 0
                hoverEnabled: false
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                Accessible.role: Accessible.Link
                Accessible.name: text
                contentItem: Row {
                    spacing: 4
                    Chevron {
                        ink: BrandTheme.accent
                        pointsLeft: true
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: backButton.text
                        textFormat: Text.PlainText
                        font: BrandTheme.font("footnote", Font.Medium)
                        color: BrandTheme.accent
                    }
                }
                onClicked: reader.back()
            }
            Item { Layout.fillWidth: true }
            LicenceBadge {
                text: reader.notice ? reader.notice.licenceLabel : ""
                horizontalPadding: 8
            }
        }

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text {
                objectName: "readerName"
                text: reader.notice ? reader.notice.name : ""
                textFormat: Text.PlainText
                font: BrandTheme.font("headline")
                color: BrandTheme.textPrimary
            }
            Text {
                objectName: "readerRole"
                text: reader.notice ? reader.notice.role : ""
                textFormat: Text.PlainText
                font: BrandTheme.font("footnote")
                color: BrandTheme.secondaryText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        Rectangle {
            color: BrandTheme.surface
            radius: 10
            clip: true
            Layout.fillWidth: true
            Layout.fillHeight: true
            // The licence files are laid out in 80 columns, tables included:
            // their lines stay whole and scroll sideways.
            BrandScrollContainer {
                anchors.fill: parent
                scrollsSideways: true
                TextEdit {
                    objectName: "licenceText"
                    padding: 14
                    text: reader.licenceText
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.NoWrap
                    font: BrandTheme.font("captionMonospaced")
                    color: BrandTheme.whiteLevel(0.82)
                    selectionColor: BrandTheme.accentTint
                    Accessible.role: Accessible.EditableText
                    Accessible.name: reader.notice ? reader.notice.name + " licence" : ""
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            SubtleActionButtonStyle {
                objectName: "copyLicenceButton"
                text: "Copy Licence"
                minimumHeight: 32
                Accessible.name: text
                onClicked: reader.about.copyLicence(reader.notice.id)
            }
        }
    }
}
