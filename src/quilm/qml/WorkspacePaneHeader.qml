import QtQuick
import Quilm

// The 64-pixel header on top of a workspace pane: its title and a control that hides the docked
// pane (the pane-toggle glyph) or slides the overlay out (a close cross).
Item {
    id: root

    property int pane: 0
    property Component title
    property Component dockedTitle
    property Component trailing
    property var overlayLabel: ""
    property var dockedLabel: ""
    property string overlayKey: ""
    property string dockedKey: ""
    property Component decoration
    readonly property bool docked: pane === 0 ? WorkspaceScope.layout.leftDocked
                                              : WorkspaceScope.layout.rightDocked
    readonly property bool showsControl: !docked || WorkspaceScope.layout.resizingEnabled

    implicitHeight: 64
    height: 64

    Component.onCompleted: {
        if (!WorkspaceScope.present) console.error("WorkspacePaneHeader needs a WorkspaceScaffold above it")
    }

    Loader {
        anchors.fill: parent
        sourceComponent: root.decoration
    }

    Item {
        id: padded
        anchors.fill: parent
        anchors.leftMargin: root.pane === 0 ? 16 : 12
        anchors.rightMargin: root.pane === 0 ? 16 : 12
        anchors.topMargin: root.pane === 0 ? 0 : 8
        anchors.bottomMargin: root.pane === 0 ? 0 : 8

        WorkspacePaneControl {
            id: control
            objectName: root.docked ? root.dockedKey : root.overlayKey
            visible: root.showsControl
            z: root.pane === 0 ? 2 : 0
            pane: root.pane
            closeOnly: true
            allowsToggleIcon: true
            label: root.docked ? root.dockedLabel : root.overlayLabel
            anchors.verticalCenter: parent.verticalCenter
            x: root.pane === 0 ? 0 : parent.width - width
        }

        // The left pane while docked: control, a gap of 8, the title, then the trailing view.
        Row {
            visible: root.pane === 0 && root.docked
            anchors.fill: parent
            spacing: 8
            Item { width: control.width; height: parent.height }
            Loader {
                width: parent.width - control.width - 8 - (trailingRow.item ? trailingRow.item.width + 8 : 0)
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: root.dockedTitle ? root.dockedTitle : root.title
                active: root.pane === 0 && root.docked
            }
            Loader {
                id: trailingRow
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: root.trailing
                active: root.pane === 0 && root.docked
            }
        }

        // Every other case: the views stacked and centred.
        Item {
            visible: !(root.pane === 0 && root.docked)
            z: 1
            anchors.fill: parent
            Loader {
                anchors.verticalCenter: parent.verticalCenter
                x: root.pane === 0 ? parent.width - width : 0
                sourceComponent: root.trailing
                active: !(root.pane === 0 && root.docked)
            }
            Loader {
                anchors.centerIn: parent
                z: root.pane === 1 ? 1 : -1
                sourceComponent: root.title
                active: !(root.pane === 0 && root.docked)
            }
        }
    }
}
