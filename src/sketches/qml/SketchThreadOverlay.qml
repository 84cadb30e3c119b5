import QtQuick
import Qt5Compat.GraphicalEffects
import Quilm
import TrevixSketches

// The open sketch's chat thread over the sketch: the sketch behind blurred and dimmed, the
// `content` (the conversation with the composer; it may name its list as `scrollTarget` and its
// composer as `tapRegion`) lifted and faded as the overlay goes. Pulling the thread down from its
// top, flicking it, or tapping it outside the composer animates it away and then says
// `dismissed()`; anything else springs it back.
Item {
    id: root
    objectName: "trevix-code-sketch-thread-overlay"
    property var scope
    property Component content: null
    // What the overlay lies over, blurred while it shows.
    property Item behind: null
    property bool dismissible: true
    signal dismissed()
    readonly property real t: area.progress
    clip: true

    ShaderEffectSource {
        id: behindSource
        anchors.fill: parent
        sourceItem: root.behind
        visible: false
        live: true
    }
    FastBlur {
        anchors.fill: parent
        visible: root.behind !== null
        source: behindSource
        radius: 2 * area.blur * (1 - root.t)
    }
    Rectangle {
        anchors.fill: parent
        color: AppTheme.palette.background
        opacity: (1 - root.t) * area.scrimAlpha
    }

    SketchThreadOverlayArea {
        id: area
        anchors.fill: parent
        dismissible: root.dismissible
        screenHeight: root.Window.window ? root.Window.window.height : root.height
        scrollTarget: body.item && body.item.scrollTarget !== undefined ? body.item.scrollTarget : null
        tapRegion: body.item && body.item.tapRegion !== undefined ? body.item.tapRegion : null
        onDismissed: root.dismissed()

        Loader {
            id: body
            width: parent.width
            height: parent.height
            y: -area.lift * root.t
            opacity: 1 - root.t
            sourceComponent: root.content
        }
    }
}
