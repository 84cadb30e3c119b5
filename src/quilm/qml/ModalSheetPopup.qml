import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm

// The popup of one sheet opened with ModalSheet: over its navigator, a barrier that fades as the
// sheet is dragged down, and the sheet at the bottom (handle, then the surface with the builder's
// content, at most ModalSheet.maximumBodyHeight tall). The content reads the scopes of the place
// the sheet was opened from, and its route as `ModalSheetDragScope.route`.
Controls.Popup {
    id: popup

    property ModalSheetRoute route
    property Component builder
    property var contentProperties: ({})
    property Item context
    property real maximumHeightFraction: ModalSheet.defaultHeightFraction
    // The enter and exit transition: 0 hidden, 1 shown.
    property real progress: 0
    readonly property var content: sheet.item ? sheet.item.content : null

    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    padding: 0
    modal: false
    dim: false
    focus: true
    closePolicy: Controls.Popup.NoAutoClose
    background: null

    // Under reduced motion there are no transitions: the sheet is in place at once.
    enter: Quilm.animationsDisabled ? null : enterTransition
    exit: Quilm.animationsDisabled ? null : exitTransition
    onAboutToShow: if (Quilm.animationsDisabled) progress = 1
    onAboutToHide: if (Quilm.animationsDisabled) progress = 0
    // A pane that settles while the sheet comes in (the overlay it was opened from) can take the
    // focus back: once shown, the sheet holds it.
    onOpened: if (focus) bridge.forceActiveFocus()
    onProgressChanged: if (route) route.animation = progress

    Transition {
        id: enterTransition
        NumberAnimation { property: "progress"; from: 0; to: 1; duration: 250; easing.type: Easing.OutCubic }
    }
    Transition {
        id: exitTransition
        NumberAnimation { property: "progress"; to: 0; duration: 200; easing.type: Easing.InCubic }
    }

    Connections {
        target: popup.route
        function onPopped() { popup.close() }
    }

    contentItem: ScopeBridge {
        id: bridge
        scopeParent: popup.context
        // The popup hands its focus on to its content, so Escape reaches the sheet wherever the
        // keyboard stood when it opened.
        focus: true
        Keys.onEscapePressed: popup.route.maybePop()

        // Made once the bridge leads to the opening place, so every scope below resolves there.
        Loader {
            id: sheet
            anchors.fill: parent
            active: bridge.scopeParent !== null
            sourceComponent: pageComponent
        }
    }

    Component {
        id: pageComponent

        Item {
            id: page
            readonly property alias content: holder.content
            readonly property var palette: AppTheme.palette
            // The route keeps the page clear of the top and side safe areas; the bottom is not
            // padded (the sheet reaches under the home indicator and the keyboard). So the
            // handle, at the top of the page, never sits in the status area.
            readonly property real availableHeight: height - Quilm.media.safeAreaTop
            readonly property real sideLeft: Quilm.media.safeAreaLeft
            readonly property real pageWidth: Math.max(0, width - Quilm.media.safeAreaLeft - Quilm.media.safeAreaRight)

            ModalSheetDragEffect {
                id: effect
                objectName: "quilm-modal-sheet"
                route: popup.route
                anchors.fill: parent
                sheetTop: height - column.height + (1 - popup.progress) * column.height

                // The barrier, inside the effect so that a drag leaving the sheet stays seen.
                Rectangle {
                    objectName: "quilm-modal-sheet-barrier"
                    anchors.fill: parent
                    color: popup.route.shownBarrierColor
                    Accessible.role: Accessible.Button
                    Accessible.name: "Scrim"
                    Accessible.description: "Close Bottom Sheet"
                    Accessible.onPressAction: popup.route.tapBarrier()
                    // Above the sheet only: a press on the sheet's bare surface is the effect's.
                    MouseArea {
                        width: parent.width
                        height: Math.max(0, effect.sheetTop + effect.displacement)
                        enabled: popup.route.barrierTappable
                        onClicked: popup.route.tapBarrier()
                    }
                }

                // Under a sheet pulled up, the surface continues to the bottom of the screen.
                Rectangle {
                    visible: effect.displacement < 0
                    x: page.sideLeft
                    width: page.pageWidth
                    height: Math.max(0, -effect.displacement)
                    y: parent.height + effect.displacement
                    color: page.palette.surface
                }

                Column {
                    id: column
                    x: page.sideLeft
                    width: page.pageWidth
                    y: effect.sheetTop
                    transform: Translate { y: effect.displacement }

                    Item { width: 1; height: ModalSheet.handleGap }
                    ModalSheetHandle {
                        objectName: "quilm-modal-sheet-handle"
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                    Item { width: 1; height: ModalSheet.surfaceGap }
                    ModalSheetSurface {
                        id: surface
                        objectName: "quilm-modal-sheet-surface"
                        width: parent.width
                        color: page.palette.surface
                        height: Math.min(holder.content ? holder.content.implicitHeight : 0,
                                         ModalSheet.maximumBodyHeight(popup.maximumHeightFraction,
                                                                      Quilm.media.keyboardInset,
                                                                      page.availableHeight))

                        Item {
                            id: holder
                            property Item content: null
                            anchors.fill: parent
                            Component.onCompleted: {
                                const made = popup.builder.createObject(holder, popup.contentProperties)
                                if (!made) return
                                made.width = Qt.binding(function () { return holder.width })
                                made.height = Qt.binding(function () { return holder.height })
                                content = made
                            }
                        }
                    }
                }
            }
        }
    }
}
