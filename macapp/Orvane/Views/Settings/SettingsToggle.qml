import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Theme

// A toggle row. It shows `on` and never changes it: a click only asks for
// the other value through `toggled`, and the owner's published property
// comes back as `on`. A check box to accessibility, as the platform's switch is.
T.CheckBox {
    id: control
    property string label
    property bool on: false
    signal toggled(bool value)

    text: label
    checked: on
    // A click keeps the shown state; only `toggled` asks for the change.
    nextCheckState: function() { return checkState }
    indicator: null
    hoverEnabled: false
    padding: 0
    Layout.fillWidth: true
    Layout.minimumHeight: 30
    implicitHeight: Math.max(30, implicitContentHeight)
    opacity: KitRules.dimmedOpacity(enabled)
    Accessible.name: label
    Accessible.onToggleAction: control.toggled(!control.on)
    Accessible.onPressAction: control.toggled(!control.on)
    onClicked: control.toggled(!control.on)

    contentItem: RowLayout {
        spacing: 10
        Text {
            text: control.label
            textFormat: Text.PlainText
            font: BrandTheme.font("callout")
            color: BrandTheme.textPrimary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.bottomMargin: 4
        }
        Rectangle {
            objectName: "track"
            implicitWidth: 32
            implicitHeight: 18
            radius: 9
            color: control.on ? BrandTheme.accent : BrandTheme.whiteAt(0.16)
            Rectangle {
                width: 14
                height: 14
                radius: 7
                y: 2
                x: control.on ? parent.width - width - 2 : 2
                color: "white"
            }
        }
    }
}
