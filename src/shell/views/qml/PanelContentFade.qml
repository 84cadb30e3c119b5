import QtQuick
import Quilm
import TrevixShell

// The fades of a side pane's scrolled content under the pane's edges, drawn over the content:
// under a floating header a top band that strengthens as the content scrolls away from its top,
// and at the bottom a band as tall as what remains below (both ignore pointers). `content` is the
// pane's view; its nearest vertical scrollable is followed. How far each band reaches is the
// shell's rule (PanelFadeRules); content shorter than its viewport never fades.
Item {
    id: fade
    property Item content: null
    // With a floating header above the content: the top band shows.
    property bool floating: false
    property Item flickable: null
    readonly property color surface: AppTheme.palette.surface
    readonly property var extents: fade.flickable
        ? PanelFadeRules.extents(
              fade.flickable.contentY, fade.flickable.originY,
              fade.flickable.originY
                  + Math.max(0, fade.flickable.contentHeight - fade.flickable.height),
              fade.flickable.height)
        : ({ top: 0, bottom: 0, topOpacity: 0 })

    onContentChanged: fade.flickable = fade.nearestFlickable(fade.content)
    Component.onCompleted: fade.flickable = fade.nearestFlickable(fade.content)
    // A view that makes its list once it has loaded.
    Connections {
        target: fade.content
        ignoreUnknownSignals: true
        function onChildrenChanged() {
            if (!fade.flickable) fade.flickable = fade.nearestFlickable(fade.content)
        }
    }

    // The shallowest vertical Flickable at or below `item`.
    function nearestFlickable(item) {
        if (!item) return null
        const queue = [item]
        while (queue.length > 0) {
            const next = queue.shift()
            if (next.contentY !== undefined && next.flickableDirection !== undefined
                    && next.flickableDirection !== Flickable.HorizontalFlick)
                return next
            for (let i = 0; i < next.children.length; ++i) queue.push(next.children[i])
        }
        return null
    }

    Rectangle {
        objectName: "trevix-code-panel-fade-top"
        visible: fade.floating
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 88
        gradient: Gradient {
            GradientStop {
                position: 0
                color: Qt.rgba(fade.surface.r, fade.surface.g, fade.surface.b,
                               fade.extents.topOpacity)
            }
            GradientStop { position: 1; color: Qt.rgba(fade.surface.r, fade.surface.g, fade.surface.b, 0) }
        }
    }
    Rectangle {
        objectName: "trevix-code-panel-fade-bottom"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: fade.extents.bottom
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(fade.surface.r, fade.surface.g, fade.surface.b, 0) }
            GradientStop { position: 1; color: fade.surface }
        }
    }
}
