import QtQuick
import QtQuick.Layouts
import Orvane.Theme

// A status row's value: a small dot in the status's colour, or a mini
// spinner while busy, then the value on one line, cut at its end only when
// the room it is given is too short. `naturalWidth` is what it needs to show
// in full.
RowLayout {
    id: value
    property bool busy: false
    property color dotColor: BrandTheme.textMuted
    property string text
    property font textFont: BrandTheme.font("callout", Font.Medium)
    property color textColor: BrandTheme.textPrimary
    // The object names of the parts, for the screens' tests.
    property string indicatorName
    property string dotName
    property string textName
    readonly property real naturalWidth: (busy ? indicator.implicitWidth : dot.implicitWidth) + spacing
                                         + Math.ceil(metrics.advanceWidth) + 1

    spacing: 8

    TextMetrics {
        id: metrics
        font: value.textFont
        text: value.text
    }
    BrandActivityIndicator {
        id: indicator
        objectName: value.indicatorName
        visible: value.busy
        controlSize: "mini"
    }
    Rectangle {
        id: dot
        objectName: value.dotName
        visible: !value.busy
        implicitWidth: 7
        implicitHeight: 7
        radius: 3.5
        color: value.dotColor
        Accessible.ignored: true
    }
    Text {
        objectName: value.textName
        text: value.text
        textFormat: Text.PlainText
        font: value.textFont
        color: value.textColor
        elide: Text.ElideRight
        maximumLineCount: 1
        Layout.fillWidth: true
        Layout.maximumWidth: Math.ceil(metrics.advanceWidth) + 1
    }
}
