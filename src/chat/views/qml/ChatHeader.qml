import QtQuick
import QtQuick as QQ
import Quilm

// The 64-point bar above the conversation: the way back or the project mark, the title, and the
// actions the place and the width allow. Flat on the desktop surface, floating on a phone. The
// clear and cancel actions confirm in a sheet first. `header` is a ChatHeaderView.
Rectangle {
    id: root
    objectName: "trevix-code-chat-header"
    required property var header
    // The Sketches area's object and its title field, when the sketches feature is there.
    property var sketchScope: null
    property url titleFieldView

    height: header.barHeight
    radius: header.desktop ? 0 : 20
    color: header.desktop ? AppTheme.palette.surface
                          : Qt.rgba(AppTheme.palette.surface.r, AppTheme.palette.surface.g,
                                    AppTheme.palette.surface.b, 228 / 255)
    Binding { target: root.header; property: "width"; value: root.width }
    Binding { target: root.header; property: "darkTheme"; value: AppTheme.palette.dark }

    Rectangle {
        visible: root.header.desktop
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: AppTheme.palette.outline
    }

    Row {
        id: leadingRow
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        CircleIconButton {
            objectName: "trevix-code-open-left"
            visible: root.header.leadingPaneControl
            glyph: 0xe5d2  // menu
            action: function() { root.header.trigger("trevix-code-open-left") }
        }
        Item { width: root.header.leadingPaneControl && root.header.leadingGap ? 6 : 0; height: 1 }
        CircleIconButton {
            objectName: root.header.leadingKey
            visible: root.header.leading === "back" || root.header.leading === "leftPaneControl"
            glyph: root.header.leading === "back" ? 0xe5c4 : 0xe5d2  // arrow_back / menu
            tooltip: root.header.leadingLabel
            action: function() { root.header.trigger(root.header.leadingKey) }
        }
        Loader {
            objectName: "trevix-code-project-mark"
            visible: root.header.leading === "projectMark"
            anchors.verticalCenter: parent.verticalCenter
            source: root.header.projectMarkView
            onLoaded: item.look = Qt.binding(function() { return root.header.projectMark })
        }
        Item { width: root.header.leadingGap ? 6 : 0; height: 1 }
        Loader {
            objectName: "trevix-code-trailing-project-mark"
            visible: root.header.trailingProjectMark
            anchors.verticalCenter: parent.verticalCenter
            source: root.header.projectMarkView
            onLoaded: item.look = Qt.binding(function() { return root.header.projectMark })
        }
        Item { width: root.header.trailingProjectMark ? 6 : 0; height: 1 }
    }

    Column {
        id: titleArea
        visible: root.header.titleKind !== "none"
        anchors.left: leadingRow.right
        anchors.right: trailingRow.left
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        Loader {
            id: titleField
            readonly property bool wanted: root.header.titleField && root.sketchScope !== null
            width: parent.width
            visible: wanted
            // The field is made with its scope, and follows the header's title as its hint.
            function follow() {
                if (wanted) setSource(root.titleFieldView, { scope: root.sketchScope })
                else source = ""
            }
            onWantedChanged: follow()
            Component.onCompleted: follow()
            onLoaded: {
                item.hint = Qt.binding(function() { return root.header.title })
                item.width = Qt.binding(function() { return titleField.width })
            }
        }
        QQ.Text {
            objectName: "trevix-code-chat-title"
            visible: !titleField.wanted
            width: parent.width
            text: root.header.title
            elide: QQ.Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: root.header.titleKind === "ticket" ? 18 : 22
            font.weight: root.header.titleKind === "ticket" ? Font.DemiBold : Font.Medium
            color: AppTheme.palette.text
        }
        QQ.Text {
            visible: text !== ""
            width: parent.width
            text: root.header.subtitle
            elide: QQ.Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 14
            color: AppTheme.palette.secondaryText
        }
    }

    Row {
        id: trailingRow
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: root.header.trailingGap
        Repeater {
            model: root.header.trailing
            Loader {
                required property var modelData
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: modelData.kind === "badge" ? badge : button
                Component {
                    id: button
                    CircleIconButton {
                        objectName: modelData.key
                        enabled: modelData.enabled
                        selected: modelData.selected
                        glyph: modelData.glyph
                        tooltip: modelData.label
                        action: function() { root.header.trigger(modelData.key) }
                    }
                }
                Component {
                    id: badge
                    Rectangle {
                        objectName: modelData.key
                        width: badgeRow.implicitWidth + 16
                        height: 26
                        radius: 13
                        color: modelData.offline ? Qt.rgba(0.88, 0.34, 0.34, 0.14) : AppTheme.palette.fill
                        Row {
                            id: badgeRow
                            anchors.centerIn: parent
                            spacing: 4
                            Icon {
                                size: 14
                                glyph: modelData.glyph
                                color: modelData.offline ? "#E05656" : AppTheme.palette.secondaryText
                            }
                            QQ.Text {
                                text: modelData.text
                                font.pixelSize: 11
                                color: modelData.offline ? "#E05656" : AppTheme.palette.secondaryText
                            }
                        }
                        TapHandler {
                            enabled: modelData.offline
                            cursorShape: Qt.PointingHandCursor
                            onTapped: root.header.trigger(modelData.key)
                        }
                    }
                }
            }
        }
    }

    Component {
        id: confirmation
        ConfirmationSheet {
            confirmKey: "trevix-code-confirm-action"
            cancelKey: "trevix-code-confirm-cancel"
        }
    }
    Connections {
        target: root.header
        function onConfirmationRequested(kind, title, body, confirmLabel, cancelLabel) {
            const route = ModalSheet.open(root, confirmation,
                                          { useRootNavigator: true, barrierColor: "#99000000",
                                            properties: { objectName: "trevix-code-alert-bottom-modal",
                                                          title: title, body: body,
                                                          confirmLabel: confirmLabel,
                                                          cancelLabel: cancelLabel,
                                                          confirmIcon: kind === "clear" ? 0xe872 : 0 } },
                                          function(value) { root.header.confirm(kind, value === true) })
            if (!route) root.header.confirm(kind, false)
        }
    }
}
