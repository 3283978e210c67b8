import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme
import Orvane.About

// The About window's content, 460 by 640: the product, its version, the
// disclaimer and the open-source notices, or the reader of one licence.
Rectangle {
    id: root
    property var about
    // The notice being read; null shows the overview.
    property var activeNotice: null

    objectName: "aboutView"
    color: BrandTheme.background
    implicitWidth: 460
    implicitHeight: 640

    LicenceReaderView {
        anchors.fill: parent
        visible: root.activeNotice !== null
        notice: root.activeNotice
        about: root.about
        onBack: root.activeNotice = null
    }

    ColumnLayout {
        objectName: "aboutOverview"
        visible: root.activeNotice === null
        anchors.fill: parent
        anchors.margins: 22
        spacing: 16

        ColumnLayout {
            spacing: 9
            Layout.alignment: Qt.AlignHCenter
            CVNBrandMark {
                markHeight: 34
                Layout.topMargin: 2
                Layout.alignment: Qt.AlignHCenter
            }
            ColumnLayout {
                spacing: 3
                Layout.alignment: Qt.AlignHCenter
                Text {
                    objectName: "aboutTitle"
                    text: "Orvane"
                    textFormat: Text.PlainText
                    font: BrandTheme.font("title2", Font.DemiBold)
                    color: BrandTheme.textPrimary
                    Layout.alignment: Qt.AlignHCenter
                }
                Text {
                    objectName: "aboutVersion"
                    text: root.about.versionLine
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote")
                    color: BrandTheme.secondaryText
                    Layout.alignment: Qt.AlignHCenter
                }
                Text {
                    objectName: "aboutCopyright"
                    text: root.about.copyrightLine
                    textFormat: Text.PlainText
                    font: BrandTheme.font("caption", Font.Medium)
                    color: BrandTheme.mutedText
                    Layout.alignment: Qt.AlignHCenter
                }
            }
        }

        Rectangle {
            color: BrandTheme.surface
            radius: 10
            Layout.fillWidth: true
            implicitHeight: disclaimer.implicitHeight + 20
            Text {
                id: disclaimer
                objectName: "aboutDisclaimer"
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                anchors.topMargin: 10
                anchors.bottomMargin: 10
                text: root.about.disclaimer
                textFormat: Text.PlainText
                font: BrandTheme.font("caption")
                color: BrandTheme.whiteLevel(0.74)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
        }

        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            Layout.fillHeight: true
            Text {
                objectName: "noticesHeading"
                text: "Open-source licences & notices"
                textFormat: Text.PlainText
                font: BrandTheme.font("headline")
                color: BrandTheme.secondaryText
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Rectangle {
                color: BrandTheme.surface
                radius: 10
                clip: true
                Layout.fillWidth: true
                Layout.fillHeight: true
                BrandScrollContainer {
                    objectName: "noticeList"
                    anchors.fill: parent
                    Item { width: parent.width; height: 4 }
                    Repeater {
                        model: root.about.notices
                        delegate: NoticeRow {
                            required property var modelData
                            objectName: "noticeRow_" + modelData.id
                            notice: modelData
                            width: parent ? parent.width : 0
                            onClicked: root.activeNotice = modelData
                        }
                    }
                    Item { width: parent.width; height: 4 }
                }
            }
        }

        Text {
            objectName: "sourceOffer"
            text: root.about.sourceOfferLine
            textFormat: Text.PlainText
            font: BrandTheme.font("caption")
            color: BrandTheme.mutedText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
