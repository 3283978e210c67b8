import QtQuick
import QtQuick.Controls
import Orvane.Theme
import Orvane.Shell

// The main window "main": the menu bar above the main view. Each time it is
// shown the shell connects its callbacks and calls the controller's onAppear.
ApplicationWindow {
    id: window
    required property var app
    required property var shell

    objectName: "mainWindow"
    title: "Orvane"
    width: 540
    height: 680 + (menuBar ? menuBar.implicitHeight : 0)
    minimumWidth: view.minimumWidth
    minimumHeight: view.minimumHeight + (menuBar ? menuBar.implicitHeight : 0)
    color: BrandTheme.background

    menuBar: ShellMenuBar {
        app: window.app
        shell: window.shell
    }

    MainView {
        id: view
        anchors.fill: parent
        app: window.app
        shell: window.shell
    }

    onVisibleChanged: if (visible) app.mainWindowAppeared()
}
