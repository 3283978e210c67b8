import QtQuick

// A loader that makes its item from `file` when `presented` first turns
// true and keeps it from then on, with `properties` as its first values
// (Qt.binding for those that follow the caller); `file` is absolute (the
// caller's Qt.resolvedUrl). By its file rather than an inline component, so a start
// compiles none of the QML of what it may present. The caller places it
// (anchors, or a layout's attached properties).
Loader {
    property bool presented
    property url file
    property var properties: ({})

    function make() {
        if (status === Loader.Null)
            setSource(file, properties)
    }

    onPresentedChanged: if (presented) make()
    Component.onCompleted: if (presented) make()
}
