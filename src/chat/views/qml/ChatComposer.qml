import QtQuick
import QtQuick as QQ
import Qt5Compat.GraphicalEffects
import Quilm
import TrevixChat

// The composer at the bottom of the chat: the project failure notice, then the frame (a flat band
// with a top rule on the desktop, a floating rounded card on the phone) with the pending
// attachments, the text field, the action bar and the error line; the camera panel takes the
// frame's place while it is open. `implicitHeight` is the measured height the screen insets use.
Item {
    id: root

    required property ChatComposerModel composer
    property bool desktop: false
    // The phone's safe-area bottom, 0 while the keyboard is up; 0 on the desktop.
    property real bottomInset: 0
    // The strip of pending attachments, when the screen provides one.
    property Component attachmentStrip: null
    // The workspace keyboard's hold flag; nothing sets it yet.
    property bool keyboardHold: false
    readonly property alias field: field
    readonly property bool cameraShown: composer.cameraPanel.open
    readonly property bool swipeEnabled: !cameraShown && !desktop
    readonly property Flickable scroller: field.editor && field.editor.parent ? field.editor.parent.parent : null
    readonly property real screenHeight: root.Window.window ? root.Window.window.height : 0

    implicitHeight: column.implicitHeight
    onKeyboardHoldChanged: composer.observeKeyboardHold(keyboardHold)

    QQ.Column {
        id: column
        width: root.width

        // The selected project failed: its notice with a dismiss action.
        Item {
            objectName: "trevix-code-composer-failure-notice"
            visible: root.composer.failureNoticeShown
            width: column.width
            height: visible ? notice.height + (root.desktop ? root.composer.metrics.noticeGap : 0) : 0
            // The projects feature's notice, wired to dismiss the failure.
            Loader {
                id: notice
                x: 12
                width: parent.width - 24
                height: item ? item.implicitHeight : 0
                active: root.composer.failureNoticeShown
                source: root.composer.failureNoticeView
                onLoaded: {
                    item.text = Qt.binding(function() { return root.composer.failureNoticeText })
                    item.dismissLabel = root.composer.labels.dismissFailure
                    item.dismissAction = function() { root.composer.dismissFailure() }
                }
            }
        }

        Item {
            id: outer
            width: column.width
            height: frame.height
                    + (root.desktop ? 0 : root.composer.metrics.phoneFrameTop + root.bottomInset + 12)

            QQ.Rectangle {
                id: frame
                objectName: "trevix-code-composer-frame"
                x: root.desktop ? 0 : 12
                y: root.desktop ? 0 : root.composer.metrics.phoneFrameTop
                width: outer.width - (root.desktop ? 0 : 24)
                height: Math.max(content.implicitHeight + 20, camera.height)
                radius: root.desktop ? 0 : 24
                color: AppTheme.palette.surface
                layer.enabled: !root.desktop && GraphicsInfo.api !== GraphicsInfo.Software
                layer.effect: DropShadow {
                    verticalOffset: 6
                    radius: 18
                    samples: 37
                    color: Qt.rgba(0, 0, 0, 0.15)
                }

                QQ.Rectangle {
                    objectName: "trevix-code-composer-top-rule"
                    visible: root.desktop
                    width: parent.width
                    height: 1
                    color: AppTheme.palette.outline
                    z: 2
                }

                // A tap anywhere on the frame focuses the field, unless the camera is open.
                QQ.MouseArea {
                    objectName: "trevix-code-composer-focus-surface"
                    anchors.fill: parent
                    onClicked: if (!root.cameraShown) field.forceActiveFocus()
                }

                // A downward touch swipe puts the keyboard away on the phone.
                ComposerPointerListener {
                    objectName: "trevix-code-composer-swipe"
                    anchors.fill: parent
                    onPointer: function (phase, id, touch, x, y) {
                        const editor = field.editor
                        root.composer.swipePointer(phase, id, touch, x, y, {
                            enabled: root.swipeEnabled,
                            hold: root.keyboardHold,
                            focused: field.focused,
                            selected: editor !== null && editor.selectionStart !== editor.selectionEnd,
                            atTop: root.scroller === null || root.scroller.contentY <= 0
                        })
                    }
                }

                QQ.Column {
                    id: content
                    objectName: "trevix-code-composer-content"
                    x: 12
                    y: 10
                    width: frame.width - 24
                    spacing: 0
                    opacity: root.cameraShown ? 0 : 1
                    enabled: !root.cameraShown

                    Loader {
                        width: content.width
                        active: root.composer.hasAttachments && root.attachmentStrip !== null
                        sourceComponent: root.attachmentStrip
                        height: active ? root.composer.attachmentStripHeight
                                         + root.composer.metrics.stripGap : 0
                    }

                    Item {
                        id: fade
                        objectName: "trevix-code-composer-text-fade"
                        width: content.width
                        height: field.implicitHeight
                        readonly property var stops: root.scroller
                            ? root.composer.fadeStops(root.scroller.contentY,
                                                      root.scroller.contentHeight - root.scroller.height,
                                                      height)
                            : [0, 1, 0, 0]
                        readonly property real topExtent: stops[2]
                        readonly property real bottomExtent: stops[3]
                        readonly property bool masked: (topExtent > 0 || bottomExtent > 0)
                                                       && GraphicsInfo.api !== GraphicsInfo.Software

                        TextField {
                            id: field
                            objectName: "trevix-code-composer-text-field"
                            width: parent.width
                            hint: root.composer.labels.hint
                            noDecoration: true
                            fontSize: root.composer.metrics.fontSize
                            contentPadding: 4
                            minLines: root.composer.metrics.minLines
                            maxLines: root.composer.metrics.maxLines
                            dismissKeyboardOnDownwardSwipeAtTop: !root.desktop
                            onChangedAction: function (text) { root.composer.text = text }
                            onEditorChanged: root.composer.watchKeys(editor)
                            onFocusedChanged: root.composer.reportFocus(focused)
                            Component.onCompleted: {
                                text = root.composer.text
                                root.composer.watchKeys(editor)
                            }
                            layer.enabled: fade.masked
                            layer.effect: OpacityMask {
                                maskSource: QQ.Rectangle {
                                    width: fade.width
                                    height: fade.height
                                    gradient: QQ.Gradient {
                                        QQ.GradientStop { position: 0; color: fade.topExtent > 0 ? "transparent" : "white" }
                                        QQ.GradientStop { position: fade.stops[0]; color: "white" }
                                        QQ.GradientStop { position: fade.stops[1]; color: "white" }
                                        QQ.GradientStop { position: 1; color: fade.bottomExtent > 0 ? "transparent" : "white" }
                                    }
                                }
                            }
                        }

                        // A tap on the field focuses it and asks for the keyboard.
                        ComposerPointerListener {
                            anchors.fill: parent
                            onPointer: function (phase, id, touch, x, y) {
                                root.composer.fieldPointer(phase, id, x, y, field.focused)
                            }
                        }
                    }

                    Item { width: 1; height: 6 }

                    ComposerActionBar {
                        width: content.width
                        composer: root.composer
                    }

                    Item { width: 1; height: errorLine.visible ? 7 : 0 }

                    Text {
                        id: errorLine
                        objectName: "trevix-code-composer-error"
                        visible: root.composer.errorText !== ""
                        width: content.width
                        value: root.composer.errorText
                        style: Quilm.textStyle(12, 0, AppTheme.palette.secondaryText)
                    }
                }

                // The camera grows in from the bottom centre over the hidden content.
                Item {
                    id: camera
                    anchors.bottom: parent.bottom
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width
                    readonly property real maxHeight: root.composer.cameraPanel.maxHeight(
                        root.screenHeight, Quilm.media ? Quilm.media.keyboardInset : 0,
                        Quilm.media ? Quilm.media.safeAreaTop + Quilm.media.safeAreaBottom : 0,
                        root.desktop, root.bottomInset)
                    height: root.cameraShown
                            ? root.composer.cameraPanel.panelHeight(root.screenHeight, maxHeight) : 0
                    clip: true
                    Behavior on height {
                        enabled: !Quilm.animationsDisabled
                        QQ.NumberAnimation { duration: 240; easing.type: QQ.Easing.InOutCubic }
                    }

                    Loader {
                        objectName: "trevix-code-composer-camera-panel"
                        anchors.fill: parent
                        active: root.cameraShown
                        sourceComponent: ComposerCameraPanel { composer: root.composer }
                    }
                }
            }
        }
    }

    Connections {
        target: root.composer
        function onTextChanged() {
            if (field.text !== root.composer.text) field.text = root.composer.text
        }
        function onFocusRequestsChanged() { field.forceActiveFocus() }
        function onUnfocusRequested() { if (field.editor) field.editor.focus = false }
    }
}
