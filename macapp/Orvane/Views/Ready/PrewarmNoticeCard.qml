import QtQuick
import QtQuick.Layouts
import Orvane.Theme
import Orvane.Setup

// A pre-warm that stalled or failed, with its Dismiss link.
Rectangle {
    id: card
    property var notice: ({})
    signal dismiss()

    objectName: "prewarmNoticeCard"
    color: BrandTheme.surfaceRaised
    radius: 10
    implicitHeight: content.implicitHeight + 24

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            Text {
                text: card.notice.title || ""
                textFormat: Text.PlainText
                font: BrandTheme.font("footnote", Font.DemiBold)
                color: card.notice.accentTitle ? BrandTheme.accent : BrandTheme.secondaryText
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            LinkButton {
                objectName: "dismissPrewarmButton"
                text: "Dismiss"
                fontStyle: "caption"
                onClicked: card.dismiss()
            }
        }
        Text {
            text: card.notice.detail || ""
            textFormat: Text.PlainText
            font: BrandTheme.font("caption")
            color: BrandTheme.secondaryText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
