import QtQuick
import QtQuick as QQ
import Quilm

// The Sketches header's title while a sketch is open: a borderless field whose every change
// schedules the title's save, and whose submit saves it at once and lets the focus go. The scope
// reloads its text when a sketch is opened or left, never while the user types.
QQ.TextInput {
    id: root
    objectName: "trevix-code-design-title"
    property var scope
    property string hint
    clip: true
    text: scope.titleText
    font.pixelSize: scope.rules.titleFieldSize
    font.weight: Font.DemiBold
    color: AppTheme.palette.text
    selectionColor: Qt.rgba(AppTheme.palette.accent.r, AppTheme.palette.accent.g,
                            AppTheme.palette.accent.b, 0.3)
    cursorDelegate: Rectangle { width: 2; color: AppTheme.palette.accent }
    EnterKey.type: Qt.EnterKeyDone

    onTextEdited: root.scope.scheduleTitleSave(text)
    onAccepted: {
        root.scope.saveTitleNow()
        root.focus = false
    }

    Connections {
        target: root.scope
        function onTitleChanged() {
            if (root.text !== root.scope.titleText) root.text = root.scope.titleText
            if (root.activeFocus && root.scope.titleUnfocusRequests !== root.seenUnfocus) root.focus = false
            root.seenUnfocus = root.scope.titleUnfocusRequests
        }
    }
    property int seenUnfocus: 0

    QQ.Text {
        visible: root.text === ""
        anchors.verticalCenter: parent.verticalCenter
        text: root.hint
        font: root.font
        color: AppTheme.palette.secondaryText
    }
}
