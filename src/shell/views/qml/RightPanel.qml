import QtQuick
import QtQuick.Layouts
import Quilm

// The right pane: the project's work board and its preview, chosen by the tab bar on a wide
// window; on a narrow one the header floats over the board and a button opens the preview. The
// preview, once shown for a project, stays mounted (hidden, paused) under the work tab. What
// stands is the workspace's plan; this only lays it out.
Rectangle {
    id: root
    objectName: "trevix-code-right-panel"
    required property var workspace
    // Where a view that fails to load finds the engine's failure view (the window's LaunchView).
    property var failures: null
    property string presentation: "persistent"
    property var controller: null
    color: AppTheme.palette.surface

    Component {
        id: header
        WorkspacePaneHeader {
            objectName: "trevix-code-right-panel-header"
            pane: 1
            title: Component {
                Text {
                    style: Quilm.titleStyle(AppTheme.palette)
                    maxLines: 1
                    value: root.workspace.projectTitle
                }
            }
            trailing: root.workspace.hasProject ? projectSettings : null
            overlayLabel: root.workspace.closeLabel
            dockedLabel: root.workspace.hideRightPaneLabel
            overlayKey: "trevix-code-right-panel-close"
            dockedKey: "trevix-code-right-panel-pane-toggle"
        }
    }
    Component {
        id: projectSettings
        CircleIconButton {
            objectName: "trevix-code-project-settings"
            glyph: 0xe8b8  // settings
            diameter: 40
            iconSize: 22
            tooltip: root.workspace.projectSettingsTooltip
            action: function() { root.workspace.openProjectSettings() }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Loader {
            active: root.workspace.showsHeaderAbove
            visible: active
            Layout.fillWidth: true
            sourceComponent: Item {
                implicitHeight: headerAbove.implicitHeight
                Loader { id: headerAbove; width: parent.width; sourceComponent: header }
                Rectangle {
                    anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                    height: 1
                    color: AppTheme.palette.outline
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            // The Preview tab: the feature's view over the account's preview scope, when the
            // composition brought one; else its placeholder.
            Loader {
                id: preview
                objectName: root.workspace.previewKey
                anchors.fill: parent
                active: root.workspace.keepsPreview
                visible: root.workspace.shownTab === "preview"
                enabled: visible
                readonly property url view: root.workspace.previewView
                readonly property var scope: root.workspace.previewScope
                onViewChanged: load()
                onScopeChanged: load()
                onActiveChanged: load()
                Component.onCompleted: load()
                function load() {
                    if (!preview.active)
                        return
                    if (preview.scope && preview.view.toString() !== "")
                        preview.setSource(preview.view, { scope: preview.scope })
                    else
                        preview.sourceComponent = previewPlaceholder
                }
                Binding {
                    target: preview.item
                    when: preview.item !== null && preview.scope !== null
                    property: "shown"
                    value: root.workspace.previewVisible
                }
                Binding {
                    target: preview.item
                    when: preview.item !== null && preview.scope !== null
                    property: "interactive"
                    value: root.workspace.previewVisible && root.workspace.rightActive
                }
            }
            Component {
                id: previewPlaceholder
                WorkspacePlaceholder {
                    objectName: "trevix-code-right-panel-preview"
                    property bool previewVisible: root.workspace.previewVisible
                }
            }
            FailedViewLoader { target: preview; failures: root.failures; visible: preview.active }
            // The Work tab: the feature's view over the account's work scope, when the
            // composition brought one; else its placeholder.
            Loader {
                id: work
                objectName: root.workspace.workKey
                anchors.fill: parent
                anchors.topMargin: root.workspace.workTopInset
                active: root.workspace.showsWork
                readonly property url view: root.workspace.workView
                readonly property var scope: root.workspace.workScope
                onViewChanged: load()
                onScopeChanged: load()
                Component.onCompleted: load()
                function load() {
                    if (work.scope && work.view.toString() !== "")
                        work.setSource(work.view, { scope: work.scope })
                    else
                        work.sourceComponent = workPlaceholder
                }
                // The board is active while its tab shows, in a shown right pane.
                Binding {
                    target: work.item
                    when: work.item !== null && work.scope !== null
                    property: "shown"
                    value: root.workspace.shownTab === "work" && root.workspace.rightPaneVisible
                }
            }
            Component {
                id: workPlaceholder
                WorkspacePlaceholder {
                    objectName: "trevix-code-work-board"
                }
            }
            FailedViewLoader { target: work; failures: root.failures; visible: work.active }
            PanelContentFade {
                objectName: "trevix-code-right-panel-fade"
                anchors.fill: parent
                visible: work.active
                content: work.item
                floating: !root.workspace.showsHeaderAbove
            }
            Loader {
                active: !root.workspace.showsHeaderAbove
                anchors { left: parent.left; right: parent.right; top: parent.top }
                sourceComponent: header
            }
        }

        Rectangle {
            objectName: "trevix-code-right-tab-bar"
            visible: root.workspace.showsTabBar
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? 68 : 0
            color: AppTheme.palette.surface
            Rectangle {
                anchors { left: parent.left; right: parent.right; top: parent.top }
                height: 1
                color: AppTheme.palette.outline
            }
            Row {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.topMargin: 4
                anchors.rightMargin: 4
                anchors.bottomMargin: 6
                RightPanelTab {
                    tab: "work"
                    workspace: root.workspace
                    glyph: 0xf0c5  // fact_check
                    label: root.workspace.workLabel
                    indicator: root.workspace.workIndicator
                    width: parent.width / 2
                    height: parent.height
                }
                RightPanelTab {
                    tab: "preview"
                    workspace: root.workspace
                    glyph: 0xe325  // phone_iphone
                    label: root.workspace.previewLabel
                    indicator: root.workspace.previewIndicator
                    width: parent.width / 2
                    height: parent.height
                }
            }
        }

        // The compact window's Preview button: the preview feature's, over its scope; the
        // shell's own plain button where no feature brings one.
        Item {
            objectName: "trevix-code-open-preview"
            visible: root.workspace.showsPreviewButton
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            implicitHeight: previewButton.item ? previewButton.item.implicitHeight : 0
            readonly property var scope: root.workspace.previewScope
            // The right pane goes first; the fullscreen preview covers the whole shell.
            readonly property var open: function() {
                if (!root.workspace.previewScope) return
                const shell = fullscreen.shell()
                for (let at = 0; at < shell.data.length; ++at) {
                    if (shell.data[at].objectName === "trevix-code-workspace-controller") {
                        shell.data[at].close(1)
                        break
                    }
                }
                root.workspace.previewScope.openFullscreen()
            }
            Loader {
                id: previewButton
                anchors.fill: parent
                readonly property var scope: parent.scope
                onScopeChanged: load()
                Component.onCompleted: load()
                function load() {
                    if (!previewButton.scope) {
                        previewButton.sourceComponent = plainPreviewButton
                        return
                    }
                    previewButton.setSource(previewButton.scope.buttonView,
                                            { values: previewButton.scope.buttonValues,
                                              title: previewButton.scope.buttonTitle,
                                              onPressed: previewButton.parent.open })
                }
                Binding {
                    target: previewButton.item
                    when: previewButton.scope !== null && previewButton.item !== null
                    property: "enabled"
                    value: root.workspace.previewButtonEnabled
                }
                Binding {
                    target: previewButton.item
                    when: previewButton.scope !== null && previewButton.item !== null
                    property: "showsIndicator"
                    value: root.workspace.previewButtonDot
                }
            }
            Component {
                id: plainPreviewButton
                Button {
                    enabled: root.workspace.previewButtonEnabled
                    action: function() {}
                    ButtonLabel { value: root.workspace.previewLabel }
                }
            }
        }
    }

    // The preview's scope follows the selected project, also while its tab is not mounted (the
    // compact window's Preview button opens its fullscreen preview).
    Binding {
        target: root.workspace.previewScope
        when: root.workspace.previewScope !== null
        property: "projectId"
        value: root.workspace.projectId
    }
    Binding {
        target: root.workspace.previewScope
        when: root.workspace.previewScope !== null
        property: "compact"
        value: root.workspace.mobile
    }
    // The preview's dismiss hint asked for over the workspace (not over its fullscreen preview).
    Loader {
        id: previewHint
        readonly property var scope: root.workspace.previewScope
        active: previewHint.scope !== null && previewHint.scope.hint !== undefined
        onScopeChanged: load()
        Component.onCompleted: load()
        function load() {
            if (previewHint.active)
                previewHint.setSource(previewHint.scope.hintView,
                                      { sheet: previewHint.scope.hint,
                                        metrics: previewHint.scope.metrics,
                                        parent: fullscreen.shell() })
        }
        onLoaded: {
            previewHint.item.anchors.fill = previewHint.item.parent
            previewHint.item.z = 1001
        }
    }
    // The selected project's fullscreen preview, over the whole window while it is shown.
    Loader {
        id: fullscreen
        readonly property var scope: root.workspace.previewScope
        readonly property var preview: fullscreen.scope ? fullscreen.scope.fullscreen : null
        active: fullscreen.preview !== null
        onPreviewChanged: load()
        Component.onCompleted: load()
        function load() {
            if (fullscreen.preview)
                fullscreen.setSource(fullscreen.scope.fullscreenView,
                                     { preview: fullscreen.preview,
                                       panel: fullscreen.scope,
                                       metrics: fullscreen.scope.metrics,
                                       cover: fullscreen.shell() })
        }
        // It covers the whole workspace shell (inside the window's themes), not this pane.
        function shell() {
            for (let at = root; at; at = at.parent) {
                if (at.objectName === "trevix-code-workspace-shell") return at
            }
            return root
        }
    }
}
