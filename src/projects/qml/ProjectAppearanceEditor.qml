import QtQuick
import Quilm
import TrevixProjects

// The appearance editor: a carousel of colour swatches around a large tile that shows the
// project's icon in the selected colour. Dragging or flinging the carousel, or tapping a swatch,
// turns the ring to a page; once the turn has completed the colour action gets that page's key.
// Tapping the centre tile runs the icon action. Every number comes from ProjectLook; the editor
// keeps no colour of its own: it shows `colorKey`.
Item {
    id: root
    property string iconKey: ""
    property string colorKey: "amber"
    property int glyph: ProjectLook.defaultGlyph
    // The image to show in place of the glyph: a preview file, else the icon key's custom file.
    property string image: ""
    property var iconAction: null
    property var colorAction: null

    // The ring's turn: integer positions are pages; it may run beyond the ring while turning.
    property real rotationValue: ProjectLook.ringIndex(colorKey)
    property var lastObserved: null
    property int travel: 0
    property bool dragging: false
    property var pressedPage: null
    readonly property real pageWidth: ProjectLook.pageWidth(width)
    readonly property int nearest: ProjectLook.nearestPage(rotationValue)

    implicitHeight: ProjectLook.carouselHeight
    implicitWidth: ProjectLook.orbitWidth

    Component.onCompleted: root.lastObserved = root.rotationValue
    onRotationValueChanged: {
        if (root.lastObserved !== null)
            root.travel = ProjectLook.direction(root.lastObserved, root.rotationValue, root.travel)
        root.lastObserved = root.rotationValue
    }
    onColorKeyChanged: {
        if (root.dragging || settle.running) return
        root.rotationValue = ProjectLook.ringIndex(root.colorKey)
        root.lastObserved = root.rotationValue
    }

    NumberAnimation {
        id: settle
        property int page: 0
        target: root
        property: "rotationValue"
        duration: ProjectLook.settleDuration
        easing.type: Easing.OutCubic
        // Only a completed turn reports its colour, not one a new drag stopped.
        onFinished: root.completePage(page)
    }

    function selectColorPage(page) {
        settle.stop()
        if (Quilm.animationsDisabled) {
            root.rotationValue = page
            root.completePage(page)
            return
        }
        settle.page = page
        settle.from = root.rotationValue
        settle.to = page
        settle.start()
    }
    function completePage(page) {
        if (root.dragging) return
        const wrapped = ProjectLook.wrapPage(page)
        root.rotationValue = wrapped
        root.lastObserved = wrapped
        if (root.colorAction) root.colorAction(ProjectLook.pageKey(wrapped))
    }
    function dragStart() {
        root.dragging = true
        settle.stop()
    }
    // Moving the finger to the left turns towards higher pages.
    function dragUpdate(dx) {
        root.rotationValue = root.rotationValue - dx / root.pageWidth
    }
    function dragEnd(velocity) {
        root.dragging = false
        root.selectColorPage(ProjectLook.settlePage(root.rotationValue, velocity))
    }
    function dragCancel() {
        if (!root.dragging) return
        root.dragging = false
        root.selectColorPage(ProjectLook.nearestPage(root.rotationValue))
    }

    DragHandler {
        id: drag
        target: null
        yAxis.enabled: false
        property real lastX: 0
        // The pointer's own velocity (from its events' times) at the last move.
        property real velocity: 0
        onActiveChanged: {
            if (active) {
                lastX = centroid.position.x
                velocity = 0
                root.dragStart()
            } else {
                root.dragEnd(velocity)
            }
        }
        onCentroidChanged: {
            if (!active) return
            const dx = centroid.position.x - lastX
            lastX = centroid.position.x
            velocity = centroid.velocity.x
            root.dragUpdate(dx)
        }
        onCanceled: root.dragCancel()
    }

    Item {
        id: orbit
        objectName: "trevix-code-project-appearance-orbit"
        width: ProjectLook.orbitWidth
        height: ProjectLook.carouselHeight
        anchors.centerIn: parent
        scale: Math.min(1, root.width / ProjectLook.orbitWidth)

        Repeater {
            model: ProjectLook.lastDrawnPage(root.rotationValue) - ProjectLook.firstDrawnPage(root.rotationValue) + 1
            Item {
                id: slot
                required property int index
                readonly property int page: ProjectLook.firstDrawnPage(root.rotationValue) + index
                readonly property var placed: ProjectLook.swatch(page, root.rotationValue)
                objectName: "trevix-code-project-color-swatch-" + page
                visible: placed.visible
                width: placed.side
                height: placed.side
                x: orbit.width / 2 + placed.dx - width / 2
                y: orbit.height / 2 - placed.dy - height / 2

                Pressable {
                    objectName: "trevix-code-project-color-" + ProjectLook.pageKey(slot.page)
                    anchors.fill: parent
                    animation: PressableAnimation.PushIn
                    action: function() { root.selectColorPage(slot.page) }
                    Rectangle {
                        anchors.fill: parent
                        radius: slot.placed.radius
                        color: ProjectLook.pageColor(slot.page)
                    }
                }
            }
        }

        Item {
            id: centre
            objectName: "trevix-code-project-appearance-center"
            readonly property var turn: ProjectLook.turn(root.rotationValue, root.travel)
            width: ProjectLook.centerFrame + 2 * ProjectLook.centerMargin
            height: width
            anchors.centerIn: parent
            scale: root.pressedPage !== null && root.pressedPage === root.nearest ? ProjectLook.pressedScale : 1
            Behavior on scale {
                enabled: !Quilm.animationsDisabled
                NumberAnimation { duration: ProjectLook.pressDuration; easing.type: Easing.OutCubic }
            }

            Pressable {
                objectName: "trevix-code-project-appearance-icon"
                anchors.fill: parent
                implicitWidth: centre.width
                implicitHeight: centre.height
                animation: PressableAnimation.None
                action: function() { if (root.iconAction) root.iconAction() }
                pressedChangedAction: function(pressed) {
                    root.pressedPage = pressed ? root.nearest : null
                }

                Rectangle {
                    anchors.centerIn: parent
                    width: ProjectLook.centerFrame
                    height: ProjectLook.centerFrame
                    radius: ProjectLook.centerFrameRadius
                    color: "transparent"
                    border.width: ProjectLook.centerFrameBorder
                    border.color: centre.turn.ringColor
                }
                ProjectActiveColorTile {
                    objectName: "trevix-code-project-active-color"
                    anchors.centerIn: parent
                    width: ProjectLook.centerTile
                    height: ProjectLook.centerTile
                    radius: ProjectLook.centerTileRadius
                    baseColor: centre.turn.fromColor
                    nextColor: centre.turn.toColor
                    progress: centre.turn.progress
                    forward: centre.turn.forward
                }
                Icon {
                    anchors.centerIn: parent
                    visible: !centreImage.visible
                    glyph: root.glyph
                    size: ProjectLook.centerGlyph
                    color: "white"
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: ProjectLook.centerGlyph
                    height: ProjectLook.centerGlyph
                    radius: ProjectLook.centerImageRadius
                    color: "transparent"
                    clip: true
                    visible: centreImage.visible
                    Image {
                        id: centreImage
                        anchors.fill: parent
                        visible: root.image !== "" && status === Image.Ready
                        source: root.image
                        fillMode: Image.PreserveAspectCrop
                        sourceSize: Qt.size(ProjectLook.centerGlyph * 2, ProjectLook.centerGlyph * 2)
                    }
                }
                // The edit badge at the bottom right, overlapping the frame.
                Rectangle {
                    objectName: "trevix-code-project-appearance-edit-badge"
                    width: ProjectLook.badge
                    height: ProjectLook.badge
                    radius: width / 2
                    x: parent.width / 2 + ProjectLook.centerFrame / 2 - width + ProjectLook.badgeOverlap
                    y: parent.height / 2 + ProjectLook.centerFrame / 2 - height + ProjectLook.badgeOverlap
                    color: centre.turn.ringColor
                    border.width: ProjectLook.badgeBorder
                    border.color: AppTheme.palette.surface
                    Icon {
                        anchors.centerIn: parent
                        glyph: ProjectLook.editGlyph
                        size: ProjectLook.badgeIcon
                        color: AppTheme.palette.surface
                    }
                }
            }
        }
    }
}
