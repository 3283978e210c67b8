import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Theme
import Orvane.About

// One open-source notice in the About window's list; the whole row opens
// its licence.
T.AbstractButton {
    id: row
    property var notice: ({})

    hoverEnabled: false
    leftPadding: 12
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Accessible.role: Accessible.Button
    Accessible.name: notice.name + ", " + notice.licenceLabel
    Accessible.description: notice.role

    background: Rectangle {
        color: row.down ? BrandTheme.whiteAt(0.05) : "transparent"
    }
    contentItem: RowLayout {
        spacing: 10
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Text {
                text: row.notice.name
                textFormat: Text.PlainText
                font: BrandTheme.font("footnote", Font.Medium)
                color: BrandTheme.textPrimary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Text {
                text: row.notice.role
                textFormat: Text.PlainText
                font: BrandTheme.font("caption")
                color: BrandTheme.mutedText
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
        }
        LicenceBadge {
            text: row.notice.licenceLabel
            // A long licence list is cut rather than crowding out the name.
            Layout.maximumWidth: row.availableWidth * 0.45
        }
        Chevron {
            ink: BrandTheme.mutedText
            implicitWidth: 5
            implicitHeight: 8
        }
    }
}
