import QtQuick
import QtQuick as QQ
import Quilm

// The host folder picker of `picker` (a HostFolderPickerView): the host's name, the hosts to
// switch between, the crumbs of the listed folder, the new-folder form, the subfolders page by
// page, and "Use this folder", which closes the sheet with the listed path.
ActionSheet {
    id: root
    objectName: "trevix-code-host-folder-picker"
    required property var picker
    readonly property ModalSheetRoute route: ModalSheetDragScope.route

    title: picker.texts.title
    closeLabel: picker.texts.cancel
    closeKey: "trevix-code-host-folder-cancel"
    onClose: function() { if (root.route) root.route.pop() }

    body: Component {
        ModalSheetScrollView {
            objectName: "trevix-code-host-folder-scroll"
            Column {
                x: 20
                width: root.width - 40
                spacing: 10
                topPadding: 8
                bottomPadding: 16

                Text {
                    visible: root.picker.hostDisplayName !== ""
                    width: parent.width
                    value: root.picker.hostDisplayName
                    style: Quilm.textStyle(13, 600, AppTheme.palette.secondaryText)
                }
                Flow {
                    visible: root.picker.showsHosts
                    width: parent.width
                    spacing: 8
                    Repeater {
                        model: root.picker.hosts
                        Button {
                            required property var modelData
                            objectName: "trevix-code-host-folder-host-" + modelData.id
                            variant: ButtonVariant.Outlined
                            size: ButtonSize.Small
                            enabled: !root.picker.loading
                            action: function() { root.picker.selectHost(modelData.id) }
                            ButtonLabel { value: modelData.displayName }
                        }
                    }
                }
                QQ.ListView {
                    objectName: "trevix-code-host-folder-crumbs"
                    visible: root.picker.hasPath
                    width: parent.width
                    height: 28
                    orientation: QQ.ListView.Horizontal
                    clip: true
                    spacing: 4
                    model: root.picker.crumbs
                    delegate: Row {
                        required property var modelData
                        required property int index
                        spacing: 4
                        Icon {
                            visible: index > 0
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: 0xe5cc  // chevron_right
                            size: 16
                            color: AppTheme.palette.secondaryText
                        }
                        Pressable {
                            objectName: "trevix-code-host-folder-crumb-" + index
                            width: crumbText.implicitWidth
                            height: 28
                            enabled: !modelData.current && !root.picker.loading
                            action: function() { root.picker.load(modelData.path) }
                            Text {
                                id: crumbText
                                anchors.verticalCenter: parent.verticalCenter
                                value: modelData.label
                                style: Quilm.textStyle(14, modelData.current ? 600 : 0,
                                                       modelData.current ? AppTheme.palette.text
                                                                         : AppTheme.palette.accent)
                                maxLines: 1
                                elide: QQ.Text.ElideRight
                            }
                        }
                    }
                }
                // The new-folder form, or the button that opens it.
                Button {
                    objectName: "trevix-code-host-folder-new"
                    visible: root.picker.hasPath && !root.picker.showingCreateForm
                    variant: ButtonVariant.Outlined
                    size: ButtonSize.Small
                    enabled: !root.picker.loading
                    action: function() { root.picker.beginCreateFolder() }
                    ButtonLabel { value: root.picker.texts.newFolder }
                }
                Column {
                    objectName: "trevix-code-host-folder-create-form"
                    visible: root.picker.hasPath && root.picker.showingCreateForm
                    width: parent.width
                    spacing: 8
                    TextField {
                        id: folderName
                        objectName: "trevix-code-host-folder-name"
                        width: parent.width
                        label: root.picker.texts.newFolderName
                        hint: root.picker.texts.newFolderName
                        enabled: !root.picker.creatingFolder
                        autofocus: true
                        onChangedAction: function(value) { root.picker.editNewFolderName(value) }
                        onSubmittedAction: function() { root.picker.createFolder() }
                    }
                    Row {
                        spacing: 8
                        Button {
                            objectName: "trevix-code-host-folder-create-cancel"
                            variant: ButtonVariant.Outlined
                            size: ButtonSize.Small
                            action: function() {
                                if (!root.picker.creatingFolder) root.picker.cancelCreateFolder()
                            }
                            ButtonLabel { value: root.picker.texts.cancel }
                        }
                        Button {
                            objectName: "trevix-code-host-folder-create"
                            size: ButtonSize.Small
                            enabled: root.picker.canCreateFolder
                            action: function() { root.picker.createFolder() }
                            ButtonLabel {
                                value: root.picker.creatingFolder ? root.picker.texts.creating
                                                                  : root.picker.texts.create
                            }
                        }
                    }
                    Text {
                        objectName: "trevix-code-host-folder-create-failure"
                        visible: root.picker.createFailed
                        width: parent.width
                        value: root.picker.texts.createFailure
                        style: Quilm.textStyle(12, 0, "#FFFF5252")
                        maxLines: 3
                    }
                }
                Text {
                    objectName: "trevix-code-host-folder-loading"
                    visible: root.picker.loading
                    width: parent.width
                    value: root.picker.texts.loading
                    style: Quilm.textStyle(14, 0, AppTheme.palette.secondaryText)
                }
                Column {
                    objectName: "trevix-code-host-folder-failure"
                    visible: !root.picker.loading && root.picker.failed
                    width: parent.width
                    spacing: 8
                    Text {
                        width: parent.width
                        value: root.picker.texts.failure
                        style: Quilm.textStyle(14, 0, AppTheme.palette.text)
                        maxLines: 3
                    }
                    Button {
                        objectName: "trevix-code-host-folder-retry"
                        variant: ButtonVariant.Outlined
                        size: ButtonSize.Small
                        action: function() { root.picker.retry() }
                        ButtonLabel { value: root.picker.texts.retry }
                    }
                }
                Column {
                    visible: !root.picker.loading && !root.picker.failed
                    width: parent.width
                    spacing: 6
                    Text {
                        objectName: "trevix-code-host-folder-empty"
                        visible: root.picker.hasPath && root.picker.folders.length === 0
                        value: root.picker.texts.empty
                        style: Quilm.textStyle(14, 0, AppTheme.palette.secondaryText)
                    }
                    Repeater {
                        model: root.picker.folders
                        Pressable {
                            required property var modelData
                            required property int index
                            objectName: "trevix-code-host-folder-row-" + index
                            width: parent.width
                            height: 48
                            action: function() { root.picker.load(modelData.path) }
                            Rectangle {
                                anchors.fill: parent
                                radius: 12
                                color: AppTheme.palette.fill
                                Icon {
                                    id: folderIcon
                                    x: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    glyph: 0xe2c7  // folder
                                    size: 20
                                }
                                Text {
                                    anchors.left: folderIcon.right
                                    anchors.leftMargin: 10
                                    anchors.right: rowChevron.left
                                    anchors.rightMargin: 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    value: modelData.name
                                    style: Quilm.textStyle(15, 0, AppTheme.palette.text)
                                    maxLines: 2
                                    elide: QQ.Text.ElideRight
                                }
                                Icon {
                                    id: rowChevron
                                    anchors.right: parent.right
                                    anchors.rightMargin: 12
                                    anchors.verticalCenter: parent.verticalCenter
                                    glyph: 0xe5cc  // chevron_right
                                    size: 18
                                    color: AppTheme.palette.secondaryText
                                }
                            }
                        }
                    }
                    Button {
                        objectName: "trevix-code-host-folder-more"
                        visible: root.picker.hasMore
                        variant: ButtonVariant.Outlined
                        size: ButtonSize.Small
                        action: function() { root.picker.loadMore() }
                        ButtonLabel { value: root.picker.texts.more }
                    }
                }
            }
        }
    }

    footer: Component {
        Item {
            width: root.width
            height: 48 + 16
            Button {
                objectName: "trevix-code-host-folder-choose"
                x: 18
                y: 8
                width: parent.width - 36
                height: 48
                heightMax: 48
                enabled: root.picker.canChoose
                action: function() { if (root.route) root.route.pop(root.picker.path) }
                ButtonLabel { value: root.picker.texts.choose }
            }
        }
    }
}
