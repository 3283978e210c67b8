import QtQuick
import Orvane.Theme

// The product's logo at a given height, its width kept at 445:189.
Item {
    id: mark
    property real markHeight: 24

    implicitHeight: markHeight
    implicitWidth: markHeight * 445 / 189
    Accessible.role: Accessible.Graphic
    Accessible.name: BrandTheme.makerName

    Image {
        anchors.fill: parent
        source: "image://brandsymbol/cvn.mark"
        sourceSize.height: mark.markHeight * 3
        fillMode: Image.Stretch
        smooth: true
        mipmap: true
        Accessible.ignored: true
    }
}
