import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme

// The setup screen's progress: its title, the trailing text and the overall
// bar. A file of its own, so a start that shows no progress compiles none
// of it.
Rectangle {
    id: card
    // The screen's SetupScreenModel.
    property var setupModel

    objectName: "setupProgressCard"
    color: BrandTheme.surfaceRaised
    radius: 10
    implicitHeight: progressBody.implicitHeight + 28
    ColumnLayout {
        id: progressBody
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            Text {
                objectName: "setupProgressTitle"
                text: card.setupModel.progressTitle
                textFormat: Text.PlainText
                font: BrandTheme.font("callout", Font.DemiBold)
                color: BrandTheme.textPrimary
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "setupProgressTrailing"
                Layout.preferredWidth: implicitWidth
                horizontalAlignment: Text.AlignRight
                text: card.setupModel.progressTrailingText
                textFormat: Text.PlainText
                font: BrandTheme.font("footnote")
                color: BrandTheme.secondaryText
            }
        }
        BrandProgressBar {
            objectName: "setupProgressBar"
            progress: card.setupModel.progressFraction
            label: "Overall setup progress"
            Layout.fillWidth: true
        }
    }
}
