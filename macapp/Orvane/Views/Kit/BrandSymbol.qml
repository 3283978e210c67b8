import QtQuick
import Orvane.Theme

// A symbol drawn in one colour, as tall as the em of the text style it
// stands beside, rendered at its final pixel size so its lines stay sharp.
// Hidden from accessibility: the text beside it says what it means.
Item {
    id: symbol
    property string name
    property color tint: BrandTheme.textPrimary
    property string textStyle: "footnote"
    readonly property real side: BrandTheme.symbolSize(textStyle)

    implicitWidth: side
    implicitHeight: side
    Accessible.ignored: true

    Image {
        anchors.centerIn: parent
        width: symbol.side
        height: symbol.side
        source: symbol.name !== "" ? BrandTheme.symbolSource(symbol.name, symbol.tint) : ""
        sourceSize: Qt.size(Math.ceil(symbol.side * Screen.devicePixelRatio), Math.ceil(symbol.side * Screen.devicePixelRatio))
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
