import QtQuick
import QtQuick.Window
import Orvane.Theme
import Orvane.Settings

// The settings window, always 520 by 490. Its view is made each time the
// window opens, so the tab and the last update message start afresh.
Window {
    id: window
    required property var app
    required property var shell

    objectName: "settingsWindow"
    title: "Orvane Settings"
    width: 520
    height: 490
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: BrandTheme.background
    visible: false

    Loader {
        anchors.fill: parent
        active: window.visible
        sourceComponent: SettingsView {
            app: window.app
            shell: window.shell
            settings: window.app.settings
        }
    }
}
