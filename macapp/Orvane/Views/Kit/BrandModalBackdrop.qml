import QtQuick

// What a window-modal sheet or alert lays over its window: black at half
// opacity, so the window behind dims.
Rectangle {
    objectName: "modalBackdrop"
    color: Qt.rgba(0, 0, 0, 0.5)
}
