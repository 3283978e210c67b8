import QtQuick
import Orvane.Theme

// A notice's licence label in an accent capsule.
Rectangle {
    id: badge
    property string text
    property real horizontalPadding: 7

    implicitWidth: label.implicitWidth + 2 * horizontalPadding
    implicitHeight: label.implicitHeight + 6
    radius: height / 2
    color: BrandTheme.accentTint

    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, badge.width - 2 * badge.horizontalPadding)
        elide: Text.ElideRight
        text: badge.text
        textFormat: Text.PlainText
        font: BrandTheme.font("captionMonospaced", Font.DemiBold)
        color: BrandTheme.accent
    }
}
