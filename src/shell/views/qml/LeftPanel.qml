import QtQuick
import QtQuick.Layouts
import Quilm

// The left pane: the product mark and the settings control in its header (floating over the list
// below the docking width), the project list (the projects feature's view when the workspace has
// one), and the usage summary at the bottom.
Rectangle {
    id: root
    objectName: "trevix-code-left-panel"
    required property var workspace
    // Where a view that fails to load finds the engine's failure view (the window's LaunchView).
    property var failures: null
    readonly property bool floating: !WorkspaceScope.layout.wide
    color: AppTheme.palette.surface

    property Component settingsSheet: Component {
        GlobalSettingsSheet {}
    }

    // Opens the global settings sheet on the root navigator with this opening's settings, which
    // close (and dispose their sign-out provider) when the sheet has closed. Returns the route.
    function openGlobalSettings() {
        const settings = root.workspace.openSettings()
        if (!settings) return null
        return ModalSheet.open(root, settingsSheet,
                               { useRootNavigator: true, barrierColor: "#99000000",
                                 properties: { settings: settings } },
                               function() { root.workspace.closeSettings() })
    }

    Component {
        id: usagePlaceholder
        WorkspacePlaceholder { objectName: "trevix-code-usage-section" }
    }

    Component {
        id: projectListPlaceholder
        WorkspacePlaceholder { objectName: "trevix-code-project-list" }
    }

    Component {
        id: wordmark
        // The product mark's asset comes with the design data; its slot keeps the size.
        Item {
            objectName: "trevix-code-left-wordmark"
            implicitWidth: 96
            implicitHeight: 40
            Text {
                anchors.centerIn: parent
                style: Quilm.titleStyle(AppTheme.palette, AppTheme.palette.accent)
                value: "Trevix"
            }
        }
    }

    Component {
        id: header
        WorkspacePaneHeader {
            objectName: "trevix-code-left-panel-header"
            pane: 0
            title: wordmark
            dockedTitle: Component {
                Item {
                    implicitWidth: 96
                    implicitHeight: 40
                    Loader { x: -4; y: 2; sourceComponent: wordmark }
                }
            }
            trailing: Component {
                CircleIconButton {
                    objectName: "trevix-code-global-settings"
                    glyph: 0xe8b8  // settings
                    diameter: 40
                    iconSize: 22
                    tooltip: root.workspace.settingsTooltip
                    action: function() { root.openGlobalSettings() }
                }
            }
            overlayLabel: root.workspace.closeProjectsLabel
            dockedLabel: root.workspace.hideLeftPaneLabel
            overlayKey: "trevix-code-left-menu-toggle"
            dockedKey: "trevix-code-left-panel-pane-toggle"
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Loader {
            active: !root.floating
            visible: active
            Layout.fillWidth: true
            sourceComponent: header
        }
        Rectangle {
            visible: !root.floating
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: AppTheme.palette.outline
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            // The project list, which the projects feature brings; its place stands without it.
            Loader {
                id: projects
                anchors.fill: parent
                anchors.margins: 16
                anchors.topMargin: root.floating ? 72 : 16
                readonly property url view: root.workspace.projectsView
                readonly property var scope: root.workspace.projectsScope
                onViewChanged: load()
                onScopeChanged: load()
                Component.onCompleted: load()
                function load() {
                    if (projects.scope && projects.view.toString() !== "")
                        projects.setSource(projects.view, { scope: projects.scope })
                    else
                        projects.sourceComponent = projectListPlaceholder
                }
            }
            FailedViewLoader { target: projects; failures: root.failures }
            PanelContentFade {
                objectName: "trevix-code-left-panel-fade"
                anchors.fill: parent
                content: projects.item
                floating: root.floating
            }
            Loader {
                active: root.floating
                anchors { left: parent.left; right: parent.right; top: parent.top }
                sourceComponent: header
            }
        }
        // The usage section, which the usage feature brings; its place stands without it.
        Loader {
            id: usage
            Layout.fillWidth: true
            Layout.preferredHeight: item ? Math.max(56, item.implicitHeight) : 56
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 16
            readonly property url view: root.workspace.usageView
            readonly property var scope: root.workspace.usageScope
            onViewChanged: load()
            onScopeChanged: load()
            Component.onCompleted: load()
            function load() {
                if (usage.scope && usage.view.toString() !== "")
                    usage.setSource(usage.view, { scope: usage.scope,
                                                  manageProviders: root.openGlobalSettings })
                else
                    usage.sourceComponent = usagePlaceholder
            }
        }
    }
}
