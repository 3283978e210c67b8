import QtQuick

// A loader that makes its item when `presented` first turns true and keeps
// it from then on. A file of its own rather than an inline component: Qt
// 6.4 rejects the disk cache of a file with an inline component on every
// start, and compiling the main view again cost each start tens of
// milliseconds.
Loader {
    property bool presented
    anchors.fill: parent
    active: false
    onPresentedChanged: if (presented) active = true
    Component.onCompleted: if (presented) active = true
}
