import QtQuick
import Quilm

// The design system's text field: a rounded box (border 1 in the strong outline, 2 in the accent
// while focused, the error red with an `errorText`), filled with the surface, whose caption (the
// hint when it is not blank, else the label) floats up when the field is focused or filled. With
// `noDecoration` the field is bare and the caption is a placeholder. More than one line
// (`maxLines`) makes it grow up to that many lines and scroll beyond. Pointers over it take part
// in a sheet's drag (TextFieldGestures), and `dismissKeyboardOnDownwardSwipeAtTop` lets a quick
// downward swipe close the keyboard.
Item {
    id: root

    property var label
    property var hint
    property alias text: holder.text
    property bool readOnly: false
    property var errorText
    property int minLines: 1
    property int maxLines: 1
    property int maxLength: -1
    property bool noDecoration: false
    property bool filled: true
    property Component endAction: null
    property real fontSize: 0
    property bool dismissKeyboardOnDownwardSwipeAtTop: false
    property real contentPadding: -1
    property int inputMethodHints: Qt.ImhNone
    property int echoMode: TextInput.Normal
    property bool autofocus: false
    property var onChangedAction: null
    property var onSubmittedAction: null

    readonly property var palette: AppTheme.palette
    readonly property string caption: TextFieldRules.caption(Quilm.textOf(label, root), Quilm.textOf(hint, root))
    readonly property Item editor: editorLoader.item ? editorLoader.item.editor : null
    readonly property bool focused: editor !== null && editor.activeFocus
    readonly property bool hasError: errorText !== undefined && errorText !== null && Quilm.textOf(errorText, root) !== ""
    readonly property bool floating: !noDecoration && (focused || holder.text.length > 0)
    readonly property real padding: contentPadding >= 0 ? contentPadding : (noDecoration ? 10 : 16)
    readonly property real textSize: fontSize > 0 ? fontSize : 16
    readonly property real lineHeight: Math.ceil(textSize * 1.25)
    readonly property string fieldState: !enabled ? "disabled" : hasError ? "error" : focused ? "focused" : "enabled"

    function moveFocus(from, forward) {
        const next = from.nextItemInFocusChain(forward)
        if (next && next !== from) next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    implicitWidth: 280
    implicitHeight: box.height + (hasError ? errorLabel.implicitHeight + 6 : 0)

    function forceActiveFocus() { if (editor) editor.forceActiveFocus() }
    // The editor's own `focus` reaches no further than the loaders around it: an autofocused field
    // claims the focus up through every scope, so that the sheet or page showing it hands it the
    // keyboard, with the cursor after the text it starts with.
    onEditorChanged: {
        if (!autofocus || !editor) return
        editor.cursorPosition = editor.length
        editor.forceActiveFocus()
    }

    // Keeps the text while the editor is swapped between one line and several.
    QtObject {
        id: holder
        property string text
    }

    Rectangle {
        id: box
        objectName: "quilm-text-field-box"
        width: root.width
        // The floating caption takes a line of its own above the text.
        readonly property real captionRoom: root.noDecoration ? 0 : 14
        readonly property int lines: Math.max(root.minLines, Math.min(root.maxLines, editorLoader.item ? editorLoader.item.lineCount : 1))
        height: root.lineHeight * lines + 2 * root.padding + captionRoom
        radius: root.noDecoration ? 0 : 16
        color: root.noDecoration || !root.filled ? "transparent" : root.palette.surface
        border.width: root.noDecoration ? 0 : (root.focused ? 2 : 1)
        border.color: root.fieldState === "error" ? "#FFFF5252"
                    : root.fieldState === "focused" ? root.palette.accent
                    : root.fieldState === "disabled" ? root.palette.fill
                    : root.palette.strongOutline

        Text {
            id: captionLabel
            objectName: "quilm-text-field-caption"
            visible: !root.noDecoration && root.caption !== ""
            x: root.padding
            width: parent.width - 2 * root.padding
            value: root.caption
            maxLines: 1
            style: Quilm.textStyle(root.floating ? 12 : 16, 0, root.hasError ? "#FFFF5252" : root.palette.secondaryText)
            y: root.floating ? root.padding - 6 : root.padding + box.captionRoom / 2 + (root.maxLines > 1 ? 0 : (root.lineHeight - implicitHeight) / 2)
            Behavior on y { NumberAnimation { duration: Quilm.animationsDisabled ? 0 : 150; easing.type: Easing.OutCubic } }
        }

        TextFieldGestures {
            id: gestures
            x: root.padding
            y: root.padding + box.captionRoom
            width: parent.width - 2 * root.padding - (endLoader.item ? endLoader.width + 8 : 0)
            height: parent.height - 2 * root.padding - box.captionRoom
            editor: root.editor
            flickable: editorLoader.item ? editorLoader.item.flickable : null
            swipeToDismiss: root.dismissKeyboardOnDownwardSwipeAtTop
            readOnly: root.readOnly
            enabled: root.enabled

            Loader {
                id: editorLoader
                anchors.fill: parent
                sourceComponent: root.maxLines > 1 ? multiLine : singleLine
            }
        }

        Loader {
            id: endLoader
            active: root.endAction !== null
            sourceComponent: root.endAction
            anchors.right: parent.right
            anchors.rightMargin: root.padding
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Text {
        id: errorLabel
        objectName: "quilm-text-field-error"
        visible: root.hasError
        anchors.top: box.bottom
        anchors.topMargin: 6
        x: root.padding
        width: root.width - 2 * root.padding
        value: root.errorText
        style: Quilm.textStyle(12, 0, "#FFFF5252")
    }

    Component {
        id: singleLine
        Item {
            readonly property alias editor: input
            readonly property var flickable: null
            readonly property int lineCount: 1
            TextInput {
                id: input
                objectName: "quilm-text-field-input"
                anchors.fill: parent
                verticalAlignment: TextInput.AlignVCenter
                text: holder.text
                onTextChanged: if (holder.text !== text) { holder.text = text; if (root.onChangedAction) root.onChangedAction(text) }
                onAccepted: if (root.onSubmittedAction) root.onSubmittedAction(text)
                readOnly: root.readOnly
                enabled: root.enabled
                maximumLength: root.maxLength > 0 ? root.maxLength : 32767
                echoMode: root.echoMode
                inputMethodHints: root.inputMethodHints
                focus: root.autofocus
                activeFocusOnTab: root.enabled && !root.readOnly
                clip: true
                color: root.palette.text
                selectionColor: root.palette.selection
                selectedTextColor: root.palette.text
                font.pixelSize: root.textSize
                cursorDelegate: Rectangle { width: 2; color: root.palette.accent; visible: input.cursorVisible }
                Text {
                    objectName: "quilm-text-field-placeholder"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.noDecoration && input.text.length === 0
                    value: root.caption
                    maxLines: 1
                    style: Quilm.textStyle(16, 0, root.palette.secondaryText)
                }
            }
        }
    }

    Component {
        id: multiLine
        Flickable {
            id: flick
            objectName: "quilm-text-field-scroll"
            readonly property alias editor: area
            readonly property alias flickable: flick
            readonly property int lineCount: area.lineCount
            contentWidth: width
            contentHeight: area.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            TextEdit {
                id: area
                objectName: "quilm-text-field-input"
                width: flick.width
                wrapMode: TextEdit.Wrap
                text: holder.text
                onTextChanged: if (holder.text !== text) { holder.text = text; if (root.onChangedAction) root.onChangedAction(text) }
                readOnly: root.readOnly
                enabled: root.enabled
                inputMethodHints: root.inputMethodHints
                focus: root.autofocus
                activeFocusOnTab: root.enabled && !root.readOnly
                // Tab leaves a field of several lines as it leaves a line: it types no tab.
                Keys.onTabPressed: function(event) { root.moveFocus(area, true) }
                Keys.onBacktabPressed: function(event) { root.moveFocus(area, false) }
                color: root.palette.text
                selectionColor: root.palette.selection
                selectedTextColor: root.palette.text
                font.pixelSize: root.textSize
                cursorDelegate: Rectangle { width: 2; color: root.palette.accent; visible: area.cursorVisible }
                // Keeps the cursor in view.
                onCursorRectangleChanged: {
                    if (cursorRectangle.y < flick.contentY) flick.contentY = cursorRectangle.y
                    else if (cursorRectangle.y + cursorRectangle.height > flick.contentY + flick.height)
                        flick.contentY = cursorRectangle.y + cursorRectangle.height - flick.height
                }
                Text {
                    visible: root.noDecoration && area.text.length === 0
                    value: root.caption
                    maxLines: 1
                    style: Quilm.textStyle(16, 0, root.palette.secondaryText)
                }
            }
        }
    }
}
