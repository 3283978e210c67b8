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
    // The menu bar and its menus in the dark look of the whole program.
    palette.window: BrandTheme.background
    palette.windowText: BrandTheme.textPrimary
    palette.base: "#1d1f23"
    palette.text: BrandTheme.textPrimary
    palette.button: "#1d1f23"
    palette.buttonText: BrandTheme.textPrimary
    palette.light: "#2a2d33"
    palette.midlight: "#24272c"
    palette.mid: "#3a3e45"
    palette.dark: "#101216"
    palette.highlight: BrandTheme.accent
    palette.highlightedText: BrandTheme.accentInk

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
