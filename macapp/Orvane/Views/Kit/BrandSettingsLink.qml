import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// The caller's views as a plain button that opens the settings window.
T.AbstractButton {
    id: link
    property string accessibilityLabelText
    default property alias label: holder.data

    padding: 0
    hoverEnabled: false
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Accessible.role: Accessible.Button
    Accessible.name: accessibilityLabelText
    contentItem: Item {
        id: holder
    }
    onClicked: SettingsLinkTarget.openSettings()
}
