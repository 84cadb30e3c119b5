import QtQuick
import QtQuick.Controls as C
import Quilm as Q

// The frame around a native preview surface: the device, its screen with the loading or failure
// card, and with window chrome the toolbar beside it. Every number, text and colour comes from
// the view object; content (a web view, a preview engine's root item) is placed in the screen
// below the card by C++.
Item {
    id: root

    required property QtObject view
    readonly property var frame: view.layout
    readonly property var colors: view.colors
    readonly property var metrics: view.metrics
    readonly property var glyphs: view.glyphs
    // The corners' resize cursors: lower-left, lower-right, upper-left, upper-right.
    readonly property var cornerCursors: [Qt.SizeBDiagCursor, Qt.SizeFDiagCursor,
                                          Qt.SizeFDiagCursor, Qt.SizeBDiagCursor]

    anchors.fill: parent
    onWidthChanged: view.setSize(width, height)
    onHeightChanged: view.setSize(width, height)
    Component.onCompleted: view.setSize(width, height)

    Binding {
        target: root.view
        property: "dark"
        value: Q.Quilm.platformDark
    }

    component Box: Item {
        property rect area
        x: area.x
        y: area.y
        width: area.width
        height: area.height
    }

    component CornerSurface: Rectangle {
        property rect area
        property int cursor
        x: area.x
        y: area.y
        width: area.width
        height: area.height
        color: root.colors.cornerSurfaceFill
        Accessible.ignored: true
        HoverHandler { cursorShape: parent.cursor }
    }

    component ToolbarButton: Item {
        id: button
        property rect area
        property int glyph
        property color tint
        property string label
        property bool active: true
        signal activated()
        x: area.x
        y: area.y
        width: area.width
        height: area.height
        opacity: active ? 1 : 0.45
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: if (active) activated()
        C.ToolTip.visible: hover.hovered && label !== ""
        C.ToolTip.text: label
        Q.Icon {
            anchors.centerIn: parent
            glyph: button.glyph
            color: button.tint
            size: root.metrics.toolbarSymbolSize
        }
        HoverHandler { id: hover }
        // Acts on the first click, also in a window that is not active.
        TapHandler { enabled: button.active; onTapped: button.activated() }
    }

    Repeater {
        model: root.view.includesWindowChrome ? root.frame.deviceCorners : []
        CornerSurface { required property var modelData; required property int index
            area: modelData; cursor: root.cornerCursors[index] }
    }
    Repeater {
        model: root.view.includesWindowChrome ? root.frame.toolbarCorners : []
        CornerSurface { required property var modelData; required property int index
            area: modelData; cursor: root.cornerCursors[index] }
    }

    Rectangle {
        id: device
        objectName: "previewStartupDevice"
        x: root.frame.device.x
        y: root.frame.device.y
        width: root.frame.device.width
        height: root.frame.device.height
        color: root.colors.deviceFill
        radius: root.frame.deviceRadius
        border.width: root.metrics.deviceBorderWidth
        border.color: root.colors.deviceBorder
        clip: true

        Rectangle {
            id: screen
            objectName: "previewStartupScreen"
            x: root.frame.screen.x
            y: root.frame.screen.y
            width: root.frame.screen.width
            height: root.frame.screen.height
            color: root.colors.screenFill
            radius: root.frame.screenRadius
            border.width: 1
            border.color: root.colors.screenBorder
            clip: true
            Component.onCompleted: root.view.setScreenItem(screen)

            Rectangle {
                id: overlay
                objectName: "previewStartupOverlay"
                anchors.fill: parent
                z: 1
                visible: root.view.overlayVisible
                color: root.colors.overlayFill

                Rectangle {
                    id: card
                    objectName: "previewStartupCard"
                    anchors.centerIn: parent
                    width: Math.max(0, Math.min(root.metrics.cardMaximumWidth,
                                                parent.width - root.metrics.cardSideMargin
                                                - root.metrics.cardSideMargin))
                    height: stack.implicitHeight + root.metrics.cardInset + root.metrics.cardInset
                    color: root.colors.cardFill
                    radius: root.metrics.cardRadius
                    border.width: 1
                    border.color: root.colors.cardBorder

                    Column {
                        id: stack
                        x: root.metrics.cardInset
                        y: root.metrics.cardInset
                        width: card.width - root.metrics.cardInset - root.metrics.cardInset

                        C.BusyIndicator {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: root.metrics.spinnerSize
                            height: root.metrics.spinnerSize
                            visible: !root.view.failed
                            running: root.view.spinnerRunning
                        }
                        Item { width: 1; height: root.metrics.afterSpinner; visible: !root.view.failed }
                        Q.Icon {
                            objectName: "previewStartupFailureImage"
                            anchors.horizontalCenter: parent.horizontalCenter
                            visible: root.view.failed
                            glyph: root.glyphs.caution
                            color: root.colors.failureImage
                            size: root.metrics.failureImageSize
                            Accessible.role: Accessible.Graphic
                            Accessible.name: root.view.failureImageLabel
                        }
                        Item { width: 1; height: root.metrics.afterSpinner; visible: root.view.failed }
                        Text {
                            objectName: "previewStartupTitle"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: root.view.titleText
                            color: root.colors.title
                            font.pixelSize: root.metrics.titleFontSize
                            font.weight: Font.DemiBold
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Item { width: 1; height: root.metrics.afterTitle }
                        Text {
                            objectName: "previewStartupSurface"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: root.view.surfaceText
                            color: root.colors.surface
                            font.pixelSize: root.metrics.surfaceFontSize
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Item { width: 1; height: root.metrics.afterSurface }
                        Text {
                            objectName: "previewStartupStatus"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: root.view.statusText
                            color: root.colors.status
                            font.pixelSize: root.metrics.statusFontSize
                            wrapMode: Text.WordWrap
                            maximumLineCount: root.metrics.statusMaximumLines
                            elide: Text.ElideRight
                        }
                        Item { width: 1; height: root.metrics.afterStatus }
                        Text {
                            objectName: "previewStartupReassurance"
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: root.view.reassuranceText
                            color: root.colors.reassurance
                            font.pixelSize: root.metrics.reassuranceFontSize
                            wrapMode: Text.WordWrap
                            maximumLineCount: root.metrics.reassuranceMaximumLines
                            elide: Text.ElideRight
                        }
                    }
                }
            }

            Rectangle {
                visible: root.view.phone
                z: overlay.z + 1
                x: root.frame.dynamicIsland.x
                y: root.frame.dynamicIsland.y
                width: root.frame.dynamicIsland.width
                height: root.frame.dynamicIsland.height
                radius: root.metrics.dynamicIslandRadius
                color: root.colors.dynamicIslandFill
            }
            Text {
                visible: root.view.phone
                z: overlay.z + 1
                x: root.frame.timeLabel.x
                y: root.frame.timeLabel.y
                width: root.frame.timeLabel.width
                height: root.frame.timeLabel.height
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: root.view.timeText
                color: root.colors.statusBarText
                font.pixelSize: root.metrics.timeFontSize
                font.weight: Font.DemiBold
            }
            Text {
                visible: root.view.phone
                z: overlay.z + 1
                x: root.frame.statusLabelRight.x
                y: root.frame.statusLabelRight.y
                width: root.frame.statusLabelRight.width
                height: root.frame.statusLabelRight.height
                horizontalAlignment: Text.AlignRight
                verticalAlignment: Text.AlignVCenter
                text: root.view.statusBarText
                color: root.colors.statusBarText
                font.pixelSize: root.metrics.statusBarFontSize
                font.weight: Font.DemiBold
            }
            Rectangle {
                visible: root.view.phone
                z: overlay.z + 1
                x: root.frame.homeIndicator.x
                y: root.frame.homeIndicator.y
                width: root.frame.homeIndicator.width
                height: root.frame.homeIndicator.height
                radius: root.metrics.homeIndicatorRadius
                color: root.colors.homeIndicatorFill
            }
        }
    }

    Rectangle {
        id: toolbar
        objectName: "previewStartupToolbar"
        visible: root.view.includesWindowChrome
        x: root.frame.toolbar.x
        y: root.frame.toolbar.y
        width: root.frame.toolbar.width
        height: root.frame.toolbar.height
        color: root.colors.toolbarFill
        radius: root.metrics.toolbarRadius
        border.width: 1
        border.color: root.colors.toolbarBorder
        clip: true

        Box {
            id: controls
            area: root.frame.controls
            // Rounded on the two lower corners only: a rounded box under a square top.
            Rectangle {
                anchors.fill: parent
                radius: root.metrics.controlsRadius
                color: root.colors.controlsFill
            }
            Rectangle {
                width: parent.width
                height: Math.max(0, parent.height - root.metrics.controlsRadius)
                color: root.colors.controlsFill
            }

            Box {
                objectName: "previewStartupProjectIcon"
                area: root.frame.projectIcon
                Accessible.role: Accessible.Graphic
                Accessible.name: root.view.projectIconLabel
                C.ToolTip.visible: iconHover.hovered && root.view.projectTooltip !== ""
                C.ToolTip.text: root.view.projectTooltip
                HoverHandler { id: iconHover }
                Image {
                    anchors.fill: parent
                    visible: root.view.projectIconSource.toString() !== ""
                    source: root.view.projectIconSource
                    fillMode: Image.PreserveAspectFit
                }
                Q.Icon {
                    anchors.centerIn: parent
                    visible: root.view.projectIconSource.toString() === ""
                    glyph: root.glyphs.folder
                    size: parent.width
                }
            }
            ToolbarButton {
                objectName: "previewStartupScreenshot"
                area: root.frame.screenshotButton
                glyph: root.view.screenshotSucceeded ? root.glyphs.checkmark : root.glyphs.camera
                tint: root.colors.screenshotTint
                label: root.view.screenshotText
                active: root.view.screenshotEnabled
                onActivated: root.view.saveScreenshot()
            }
            Rectangle {
                x: root.frame.divider.x
                y: root.frame.divider.y
                width: root.frame.divider.width
                height: root.frame.divider.height
                color: root.colors.divider
            }
            ToolbarButton {
                objectName: "previewStartupClose"
                area: root.frame.closeButton
                glyph: root.glyphs.close
                tint: root.colors.closeTint
                label: root.view.closeText
                onActivated: root.view.closePreview()
            }
        }

        Box {
            id: grabber
            objectName: "previewStartupGrabber"
            area: root.frame.grabber
            Box {
                area: root.frame.grip
                Accessible.role: Accessible.Graphic
                Accessible.name: root.view.dragText
                C.ToolTip.visible: gripHover.hovered
                C.ToolTip.text: root.view.dragText
                HoverHandler { id: gripHover }
                Repeater {
                    model: root.view.gripDots
                    Rectangle {
                        required property var modelData
                        x: modelData.x
                        y: modelData.y
                        width: modelData.width
                        height: modelData.height
                        radius: Math.min(width, height)
                        color: root.colors.gripTint
                    }
                }
            }
        }
    }
}
