import QtQuick
import QtQuick as QQ
import Quilm
import TrevixProjects

// The new-project sheet of `sheet` (a NewProjectSheetView): the appearance editor (its icon opens
// the icon picker that `scope`, the ProjectsScope, makes), the name and ticket prefix fields, the
// description, the code folder action and the error line, with Create pinned in the footer. The name and prefix fields take the sheet's values when they change (the
// prefix derived from the name, a name taken from the chosen folder); the description is the
// field's own. Closing does nothing while the creation is being started.
ActionSheet {
    id: root
    objectName: "trevix-code-new-project-sheet"
    required property var sheet
    property var scope: null
    readonly property ModalSheetRoute route: ModalSheetDragScope.route

    title: sheet.texts.title
    closeLabel: sheet.texts.cancel
    closeKey: "trevix-code-new-project-cancel"
    onClose: function() {
        if (root.sheet.canClose() && root.route) root.route.pop()
    }

    Binding {
        when: root.route !== null
        target: root.route
        property: "popAllowed"
        value: !root.sheet.creating
    }

    function openIconPicker() {
        if (!root.scope || root.sheet.creating || root.sheet.persistingIcon) return
        const picker = root.scope.iconPicker(root.sheet.colorKey, root.sheet.iconKey)
        const scope = root.scope
        const shown = ModalSheet.open(root, iconPicker,
                                      { useRootNavigator: true, barrierColor: "#99000000",
                                        properties: { picker: picker } },
                                      function(key) {
                                          scope.sheetClosed(picker)
                                          if (key !== undefined && root.sheet) root.sheet.chooseIcon(key)
                                      })
        if (!shown) scope.sheetClosed(picker)
    }

    Component {
        id: iconPicker
        ProjectIconPickerSheet {}
    }

    function createProject() {
        if (root.sheet.create() && root.route) root.route.pop()
    }

    body: Component {
        ModalSheetScrollView {
            id: scroll
            objectName: "trevix-code-new-project-scroll"
            Column {
                id: form
                // The sheet's name and prefix reach their fields whenever they differ from what
                // the fields hold.
                function synchronize() {
                    if (nameField.text !== root.sheet.name) nameField.text = root.sheet.name
                    if (prefixField.text !== root.sheet.prefix) prefixField.text = root.sheet.prefix
                }
                Component.onCompleted: synchronize()
                Connections {
                    target: root.sheet
                    function onChanged() { form.synchronize() }
                }
                x: 20
                width: root.width - 40
                topPadding: 8
                bottomPadding: 16
                spacing: 14

                ProjectAppearanceEditor {
                    objectName: "trevix-code-new-project-appearance-editor"
                    width: parent.width
                    iconKey: root.sheet.iconKey
                    colorKey: root.sheet.colorKey
                    glyph: root.sheet.markGlyph
                    image: root.sheet.markImage
                    iconAction: function() { root.openIconPicker() }
                    colorAction: function(key) {
                        if (key !== root.sheet.colorKey) root.sheet.editColor(key)
                    }
                }

                Row {
                    width: parent.width
                    spacing: 10
                    TextField {
                        id: nameField
                        objectName: "trevix-code-new-project-name"
                        width: (parent.width - parent.spacing) * 2 / 3
                        label: root.sheet.texts.name
                        hint: root.sheet.texts.name
                        maxLength: root.sheet.nameMaxLength
                        enabled: !root.sheet.creating
                        onChangedAction: function(value) { root.sheet.editName(value) }
                        onSubmittedAction: function() { prefixField.forceActiveFocus() }
                    }
                    TextField {
                        id: prefixField
                        objectName: "trevix-code-new-project-prefix"
                        width: (parent.width - parent.spacing) / 3
                        label: root.sheet.texts.prefix
                        hint: root.sheet.texts.prefixHint
                        maxLength: root.sheet.prefixMaxLength
                        inputMethodHints: Qt.ImhUppercaseOnly
                        enabled: !root.sheet.creating
                        onChangedAction: function(value) { root.sheet.editPrefix(value) }
                        onSubmittedAction: function() { descriptionField.forceActiveFocus() }
                    }
                }
                TextField {
                    id: descriptionField
                    objectName: "trevix-code-new-project-description"
                    width: parent.width
                    label: root.sheet.texts.description
                    hint: root.sheet.texts.descriptionHint
                    minLines: 2
                    maxLines: 4
                    enabled: !root.sheet.creating
                    text: root.sheet.description
                    onChangedAction: function(value) { root.sheet.editDescription(value) }
                }

                // The code folder action.
                Pressable {
                    objectName: "trevix-code-new-project-folder"
                    width: parent.width
                    height: 60
                    enabled: root.sheet.canChooseFolder
                    animation: PressableAnimation.Fade
                    action: function() {
                        root.forceActiveFocus()
                        root.sheet.chooseFolder()
                    }
                    Rectangle {
                        anchors.fill: parent
                        radius: 14
                        color: AppTheme.palette.surface
                        border.width: 1
                        border.color: AppTheme.palette.strongOutline
                        Icon {
                            id: folderIcon
                            x: 14
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: 0xe86f  // code
                            size: 22
                        }
                        Column {
                            anchors.left: folderIcon.right
                            anchors.leftMargin: 12
                            anchors.right: parent.right
                            anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                width: parent.width
                                value: root.sheet.folderTitle
                                style: Quilm.textStyle(15, 600, AppTheme.palette.text)
                                maxLines: 1
                            }
                            Text {
                                objectName: "trevix-code-new-project-folder-description"
                                width: parent.width
                                value: root.sheet.folderDescription
                                style: Quilm.textStyle(13, 0, AppTheme.palette.secondaryText)
                                maxLines: 1
                                elide: QQ.Text.ElideMiddle
                                wrapMode: QQ.Text.NoWrap
                            }
                        }
                    }
                }

                Text {
                    id: errorLine
                    objectName: "trevix-code-new-project-error"
                    visible: root.sheet.errorText !== ""
                    // A failure lies below the folder row: it is scrolled into view once laid out.
                    onValueChanged: {
                        if (value === "") return
                        Qt.callLater(() => {
                            form.forceLayout()
                            scroll.reveal(errorLine)
                        })
                    }
                    width: parent.width
                    value: root.sheet.errorText
                    style: Quilm.textStyle(12, 0, "#FFFF5252")
                    maxLines: 4
                    elide: QQ.Text.ElideRight
                }
            }
        }
    }

    footer: Component {
        Item {
            width: root.width
            height: 48 + 16
            Button {
                objectName: "trevix-code-new-project-create"
                x: 18
                y: 8
                width: parent.width - 36
                height: 48
                heightMax: 48
                enabled: root.sheet.canCreate
                action: function() {
                    root.forceActiveFocus()
                    root.createProject()
                }
                ButtonLabel { value: root.sheet.texts.create }
            }
        }
    }
}
