import QtQuick
import QtQuick.Layouts
import Orvane.Theme
import Orvane.Settings

// The settings window's root: the General and Advanced tabs, always 520 by
// 490. The selected tab is the view's own and starts at General each time
// the view is made.
Rectangle {
    id: root
    property var app
    property var shell
    property var settings
    property string selectedTab: "general"

    objectName: "settingsView"
    color: BrandTheme.background
    implicitWidth: 520
    implicitHeight: 490

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            Layout.bottomMargin: 6
            spacing: 4
            SettingsTabButton {
                objectName: "generalTabButton"
                title: "General"
                symbol: "gearshape"
                selected: root.selectedTab === "general"
                onClicked: root.selectedTab = "general"
            }
            SettingsTabButton {
                objectName: "advancedTabButton"
                title: "Advanced"
                symbol: "wrench.and.screwdriver"
                selected: root.selectedTab === "advanced"
                onClicked: root.selectedTab = "advanced"
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: BrandTheme.whiteAt(0.07)
            Accessible.ignored: true
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: root.selectedTab === "general" ? 0 : 1

            GeneralSettingsTab {
                app: root.app
                shell: root.shell
                settings: root.settings
            }
            AdvancedSettingsTab {
                shell: root.shell
                settings: root.settings
            }
        }
    }
}
