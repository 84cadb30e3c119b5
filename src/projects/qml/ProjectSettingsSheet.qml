import QtQuick
import QtQuick as QQ
import Quilm

// The project settings sheet of `sheet` (a ProjectSettingsSheetView): the appearance editor, the
// name and ticket prefix fields, the description, the save error, the notifications switch, the
// code folder row (where folders may be configured here) and Delete project. There is no Save
// button: text fields save when they are left or submitted, everything else at once, and
// closing the sheet flushes what is left. `scope` (the ProjectsScope) makes the icon picker.
ActionSheet {
    id: root
    objectName: "trevix-code-project-settings-sheet"
    required property var sheet
    property var scope: null
    readonly property ModalSheetRoute route: ModalSheetDragScope.route
    readonly property color errorColor: AppTheme.palette.dark ? sheet.darkErrorColor
                                                                : sheet.lightErrorColor

    title: sheet.texts.title
    closeLabel: sheet.texts.close
    closeKey: "trevix-code-project-settings-close"
    onClose: function() { root.closeSettings() }

    function closeSettings() {
        const route = root.route
        // Leaving the focused field reports the loss, which asks for a save.
        root.forceActiveFocus()
        root.sheet.save()
        if (route) route.pop()
    }
    function openIconPicker() {
        if (!root.scope) return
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
    function deleteProject() {
        if (root.sheet.deleting) return
        root.sheet.setDeleting(true)
        const shown = ModalSheet.open(root, confirmation,
                                      { useRootNavigator: true,
                                        properties: { title: root.sheet.deleteTitle,
                                                      body: root.sheet.texts.deleteBody,
                                                      confirmLabel: root.sheet.texts.deleteProject,
                                                      cancelLabel: root.sheet.texts.cancel } },
                                      function(confirmed) {
                                          if (!root.sheet) return
                                          if (confirmed === true) {
                                              root.sheet.deleteProject()
                                              if (root.route) root.route.pop()
                                          } else {
                                              root.sheet.setDeleting(false)
                                          }
                                      })
        if (!shown) root.sheet.setDeleting(false)
    }

    Component {
        id: iconPicker
        ProjectIconPickerSheet {}
    }
    Component {
        id: confirmation
        ConfirmationSheet {
            objectName: "trevix-code-alert-bottom-modal"
            destructive: true
            confirmKey: "trevix-code-confirm-action"
            cancelKey: "trevix-code-confirm-cancel"
        }
    }

    body: Component {
        ModalSheetScrollView {
            objectName: "trevix-code-project-settings-scroll"
            Column {
                id: form
                // The draft reaches a field only where the user is not editing it.
                function synchronize(field, key, value) {
                    if (field.focused || root.sheet.editedFields.indexOf(key) >= 0) return
                    if (field.text !== value) field.text = value
                }
                function synchronizeAll() {
                    synchronize(nameField, "name", root.sheet.name)
                    synchronize(prefixField, "ticketPrefix", root.sheet.prefix)
                    synchronize(descriptionField, "description", root.sheet.description)
                }
                Component.onCompleted: {
                    nameField.text = root.sheet.name
                    prefixField.text = root.sheet.prefix
                    descriptionField.text = root.sheet.description
                }
                Connections {
                    target: root.sheet
                    function onChanged() { form.synchronizeAll() }
                }
                x: 20
                width: root.width - 40
                topPadding: 8
                bottomPadding: 16
                spacing: 14

                ProjectAppearanceEditor {
                    objectName: "trevix-code-project-appearance-editor-tight"
                    width: parent.width
                    iconKey: root.sheet.iconKey
                    colorKey: root.sheet.colorKey
                    glyph: root.sheet.markGlyph
                    image: root.sheet.markImage
                    iconAction: function() { root.openIconPicker() }
                    colorAction: function(key) {
                        if (key !== root.sheet.colorKey) root.sheet.edit("colorKey", key)
                    }
                }

                Row {
                    width: parent.width
                    spacing: root.sheet.fieldGap
                    TextField {
                        id: nameField
                        objectName: "trevix-code-project-settings-name"
                        width: (parent.width - parent.spacing) * 2 / 3
                        label: root.sheet.texts.name
                        hint: root.sheet.texts.name
                        maxLength: root.sheet.nameMaxLength
                        onFocusedChanged: root.sheet.focusChanged("name", focused)
                        onChangedAction: function(value) { root.sheet.edit("name", value) }
                        onSubmittedAction: function() { root.sheet.save() }
                    }
                    TextField {
                        id: prefixField
                        objectName: "trevix-code-project-settings-prefix"
                        width: (parent.width - parent.spacing) / 3
                        label: root.sheet.texts.prefix
                        hint: root.sheet.texts.prefix
                        maxLength: root.sheet.prefixMaxLength
                        inputMethodHints: Qt.ImhUppercaseOnly
                        onFocusedChanged: root.sheet.focusChanged("ticketPrefix", focused)
                        onChangedAction: function(value) {
                            // The field capitalises as the user types.
                            const upper = value.toUpperCase()
                            if (upper !== value) prefixField.text = upper
                            root.sheet.edit("ticketPrefix", upper)
                        }
                        onSubmittedAction: function() { root.sheet.save() }
                    }
                }
                TextField {
                    id: descriptionField
                    objectName: "trevix-code-project-settings-description"
                    width: parent.width
                    label: root.sheet.texts.description
                    hint: root.sheet.texts.description
                    minLines: 2
                    maxLines: 4
                    onFocusedChanged: root.sheet.focusChanged("description", focused)
                    onChangedAction: function(value) { root.sheet.edit("description", value) }
                    onSubmittedAction: function() { root.sheet.save() }
                }
                Text {
                    objectName: "trevix-code-project-settings-error"
                    visible: root.sheet.saveErrorText !== ""
                    width: parent.width
                    value: root.sheet.saveErrorText
                    style: Quilm.textStyle(12, 0, root.errorColor)
                    maxLines: 4
                    elide: QQ.Text.ElideRight
                }
                ProjectNotificationsSetting {
                    width: parent.width
                    enabledValue: root.sheet.notificationsEnabled
                    title: root.sheet.texts.notifications
                    description: root.sheet.texts.notificationsDescription
                    changedAction: function(value) { root.sheet.edit("notificationsEnabled", value) }
                }
                ProjectSettingsAction {
                    objectName: "trevix-code-project-settings-code-folder"
                    visible: root.sheet.canConfigureFolder
                    width: parent.width
                    glyph: 0xe2c8  // folder_open
                    title: root.sheet.texts.folder
                    subtitle: root.sheet.folderSubtitle
                    tapAction: function() {
                        root.forceActiveFocus()
                        root.sheet.relink()
                    }
                }
                Text {
                    objectName: "trevix-code-project-settings-code-folder-error"
                    visible: root.sheet.canConfigureFolder && root.sheet.folderErrorText !== ""
                    width: parent.width
                    value: root.sheet.folderErrorText
                    style: Quilm.textStyle(12, 0, root.errorColor)
                    maxLines: 4
                    elide: QQ.Text.ElideRight
                }
                ProjectSettingsAction {
                    objectName: "trevix-code-project-settings-delete"
                    width: parent.width
                    glyph: 0xe872  // delete
                    title: root.sheet.texts.deleteProject
                    destructive: true
                    destructiveColor: root.sheet.destructiveColor
                    tapAction: function() { root.deleteProject() }
                }
            }
        }
    }
}
