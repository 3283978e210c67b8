import QtQuick
import Orvane.Kit
import Orvane.Theme

// A row's status at its leading edge, in an 18 by 18 slot (wider when the
// desktop's text is larger): a filled symbol for failed and completed, a
// pending dot, a small spinner at 0.75 while running.
Item {
    id: indicator
    // "failed", "completed", "pending" or "running".
    property string kind: "pending"
    // The symbol's text style: callout for phases, footnote for steps.
    property string textStyle: "callout"

    implicitWidth: Math.max(18, symbol.side)
    implicitHeight: Math.max(18, symbol.side)
    Accessible.ignored: true

    BrandSymbol {
        id: symbol
        objectName: "statusSymbol"
        anchors.centerIn: parent
        visible: indicator.kind === "failed" || indicator.kind === "completed"
        name: indicator.kind === "failed" ? "exclamationmark.circle.fill" : "checkmark.circle.fill"
        tint: indicator.kind === "failed" ? BrandTheme.error : BrandTheme.positive
        textStyle: indicator.textStyle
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
    // The spinner only while the row runs, from the kit's file: a start
    // shows every row pending and makes no canvas for it.
    Loader {
        anchors.centerIn: parent
        active: indicator.kind === "running"
        Component.onCompleted: setSource("qrc:/Orvane/Kit/BrandActivityIndicator.qml", {
            objectName: "activityIndicator",
            controlSize: "small",
            sizeFactor: 0.75
        })
    }
}
