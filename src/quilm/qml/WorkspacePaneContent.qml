import QtQuick
import Quilm

// One pane's content, built once by the scaffold and moved (by `parent`) between its docked
// surface and its overlay panel. The item gets `controller`, and `presentation` following where it
// stands, when it declares them.
Loader {
    id: root

    property var scaffold
    property bool inOverlay: false
    // Read once per item: testing for the property inside the binding would depend on it.
    property bool takesPresentation: false

    anchors.fill: parent
    active: sourceComponent !== null
    onLoaded: {
        takesPresentation = item !== null && "presentation" in item
        if (item && "controller" in item) item.controller = Qt.binding(function() { return root.scaffold.controller })
    }

    Binding {
        target: root.item
        property: "presentation"
        value: root.inOverlay ? "overlay" : "persistent"
        when: root.item !== null && root.takesPresentation
        restoreMode: Binding.RestoreNone
    }
}
