import QtQuick
import QtQuick.Layouts

// The support row at the foot of both screens.
RowLayout {
    id: row
    signal showLogs()
    signal createSupportFile()
    signal about()

    spacing: 16

    LinkButton {
        objectName: "supportShowLogs"
        text: "Show Logs"
        onClicked: row.showLogs()
    }
    LinkButton {
        objectName: "supportCreateSupportFile"
        text: "Create Support File…"
        onClicked: row.createSupportFile()
    }
    LinkButton {
        objectName: "supportAbout"
        text: "About"
        onClicked: row.about()
    }
    Item { Layout.fillWidth: true }
}
