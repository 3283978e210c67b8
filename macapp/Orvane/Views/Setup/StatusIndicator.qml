import QtQuick
import QtQuick.Controls.Basic
import Orvane.Theme

// A row's status at its leading edge, in an 18 by 18 slot: a symbol for
// failed and completed, a pending dot, a small spinner while running.
Item {
    id: indicator
    // "failed", "completed", "pending" or "running".
    property string kind: "pending"
    // The symbol's size: callout for phases, footnote for steps.
    property real symbolSize: 12

    implicitWidth: 18
    implicitHeight: 18
    Accessible.ignored: true

    Image {
        anchors.centerIn: parent
        visible: indicator.kind === "failed" || indicator.kind === "completed"
        source: indicator.kind === "failed"
                ? BrandTheme.symbolSource("exclamationmark.circle.fill", BrandTheme.error)
                : BrandTheme.symbolSource("checkmark.circle.fill", BrandTheme.positive)
        sourceSize: Qt.size(indicator.symbolSize * 3, indicator.symbolSize * 3)
        width: indicator.symbolSize
        height: indicator.symbolSize
    }
    Rectangle {
        objectName: "pendingDot"
        anchors.centerIn: parent
        visible: indicator.kind === "pending"
        width: 8
        height: 8
        radius: 4
        color: BrandTheme.pendingDot
    }
    BusyIndicator {
        anchors.centerIn: parent
        visible: indicator.kind === "running"
        running: visible
        width: 18
        height: 18
        scale: 0.75
        palette.dark: BrandTheme.accent
    }
}
