import QtQuick
import QtQuick.Window
import Orvane.Theme
import Orvane.About

// The about window "about", one size; the shell centres it on the screen.
// Its view is made each time the window opens, so it starts at the overview.
Window {
    id: window
    required property var app
    required property var shell

    objectName: "aboutWindow"
    title: "About Orvane"
    width: 460
    height: 640
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: BrandTheme.background
    visible: false

    Loader {
        anchors.fill: parent
        active: window.visible
        sourceComponent: AboutView {
            about: window.app.about
        }
    }
}
