import QtQuick
import Orvane.Theme

// The setup screen's steps under "Show details", one row each with its
// time. A file of its own, so a start, which shows the list collapsed,
// compiles none of its rows.
Rectangle {
    id: list
    // The screen's SetupScreenModel.
    property var setupModel

    objectName: "setupStepList"
    color: BrandTheme.surface
    radius: 10
    implicitHeight: stepColumn.implicitHeight + 12
    Column {
        id: stepColumn
        y: 6
        width: parent.width
        spacing: 2
        Repeater {
            model: list.setupModel.steps
            delegate: SetupStepRow {
                required property var modelData
                required property int index
                objectName: "setupStepRow" + index
                step: modelData
                timeText: list.setupModel.stepTimes[index] || ""
                width: stepColumn.width
            }
        }
    }
}
