import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// A 6-high capsule track with an accent fill from the leading edge; one
// accessible element whose value reads "<n> percent".
T.ProgressBar {
    id: bar
    property real progress: 0
    property string label

    // What accessibility reads as the value: the whole percentage.
    from: 0
    to: 100
    value: KitRules.progressPercent(progress)
    padding: 0
    implicitWidth: 100

    implicitHeight: 6
    height: 6
    Accessible.role: Accessible.ProgressBar
    Accessible.name: label
    Accessible.description: KitRules.progressAccessibleValue(progress)

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: BrandTheme.whiteAt(0.12)
        Accessible.ignored: true
    }
    Rectangle {
        objectName: "fill"
        height: 6
        width: KitRules.progressFillWidth(bar.progress, bar.width)
        radius: 3
        color: BrandTheme.accent
        Accessible.ignored: true
    }
}
