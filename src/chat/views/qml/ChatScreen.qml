import QtQuick
import QtQuick as QQ
import Quilm

// The chat pane: the header, the conversation (or its loading or empty state) and the composer,
// as a column on a rounded surface in wide windows and as a floating header and composer over the
// conversation on narrow ones. The composer is the given `composer` component; its measured
// height keeps the conversation clear of it. `page` is a ChatPageView.
Item {
    id: root
    objectName: "trevix-code-chat-screen"
    required property var page
    property Component composer: null
    // The workspace scaffold's layout and controller, when the page is the workspace's body.
    property var layout: null
    property var controller: null
    readonly property bool wide: page.wide
    readonly property bool inWorkspace: layout !== null && layout !== undefined && layout.valid

    Binding { target: root.page; property: "insideWorkspace"; value: root.inWorkspace }
    Binding {
        target: root.page
        when: root.inWorkspace
        property: "leftPaneDocked"
        value: root.inWorkspace && root.layout.leftDocked
    }
    Binding {
        target: root.page
        when: root.inWorkspace
        property: "leftPaneOpen"
        value: root.inWorkspace && root.layout.activeOverlay === 0
    }
    Binding {
        target: root.page
        when: root.inWorkspace
        property: "rightPaneDocked"
        value: root.inWorkspace && root.layout.rightDocked
    }
    Binding {
        target: root.page
        when: root.inWorkspace
        property: "rightPaneOpen"
        value: root.inWorkspace && root.layout.activeOverlay === 1
    }
    Connections {
        target: root.page
        function onPaneToggleRequested(pane) { if (root.controller) root.controller.toggle(pane) }
    }

    Binding {
        target: root.page
        property: "windowWidth"
        value: root.Window.window ? root.Window.window.width : root.width
    }
    Binding { target: root.page; property: "keyboardInset"; value: Quilm.media ? Quilm.media.keyboardInset : 0 }
    Binding { target: root.page; property: "safeAreaBottom"; value: Quilm.media ? Quilm.media.safeAreaBottom : 0 }

    Rectangle {
        anchors.fill: parent
        color: AppTheme.palette.background
    }

    // The desktop surface; the header, conversation and composer lie on it in the wide form.
    Rectangle {
        id: surface
        objectName: "trevix-code-desktop-chat"
        visible: root.wide
        anchors.fill: parent
        radius: 20
        color: AppTheme.palette.surface
        border.width: 1
        border.color: AppTheme.palette.outline
    }

    // The Sketches area's sheets open over the chat screen.
    Binding {
        target: root.page.sketchScope
        when: root.page.sketchScope !== null
        property: "context"
        value: root
    }

    ChatHeader {
        id: header
        z: 2
        header: root.page.header
        sketchScope: root.page.sketchScope
        titleFieldView: root.page.sketchTitleFieldView
        x: root.wide ? 0 : 12
        y: root.wide ? 0 : 12
        width: root.width - (root.wide ? 0 : 24)
    }

    Item {
        id: body
        objectName: "trevix-code-conversation-dismiss-region"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: root.wide ? header.bottom : parent.top
        anchors.bottom: root.wide && composerSlot.active ? composerSlot.top : parent.bottom
        clip: root.wide

        // The Sketches area in place of the conversation, clear of the floating header.
        Loader {
            id: sketchBody
            objectName: "trevix-code-sketch-workspace-body"
            readonly property bool wanted: root.page.body === "sketchWorkspace"
            anchors.fill: parent
            anchors.topMargin: root.wide ? 0 : root.page.contentTopPadding
            // The area's view is made with its scope (a required property).
            function follow() {
                if (wanted) setSource(root.page.sketchBodyView, { scope: root.page.sketchScope })
                else source = ""
            }
            onWantedChanged: follow()
            Component.onCompleted: follow()
        }

        // The open preview resource in place of the conversation, clear of the floating header.
        Loader {
            id: resourceBody
            objectName: "trevix-code-preview-resource-body"
            readonly property bool wanted: root.page.body === "previewResource"
                                           && root.page.previewResourceScope !== null
            anchors.fill: parent
            function follow() {
                if (wanted)
                    setSource(root.page.previewResourceScope.view, { scope: root.page.previewResourceScope })
                else
                    source = ""
            }
            onWantedChanged: follow()
            Component.onCompleted: follow()
            Binding { target: resourceBody.item; when: resourceBody.item !== null; property: "wide"; value: root.wide }
            Binding {
                target: resourceBody.item
                when: resourceBody.item !== null
                property: "interactive"
                value: !root.page.leftPaneOpen && !root.page.rightPaneOpen
            }
        }

        // The sketch's messages, pulled over the sketch as a translucent overlay.
        Loader {
            id: sketchMessages
            z: 1
            anchors.fill: parent
            active: root.page.body === "sketchWorkspace" && root.page.sketchMessagesShown
            source: active ? root.page.sketchOverlayView : ""
            onLoaded: {
                item.scope = root.page.sketchScope
                item.behind = sketchBody.item
                item.content = sketchThread
            }
            Connections {
                target: sketchMessages.item
                function onDismissed() { root.page.closeSketchMessages() }
            }
        }
        Component {
            id: sketchThread
            ConversationTimeline {
                readonly property Item scrollTarget: threadList
                timeline: root.page.timeline
                topPadding: 16
                bottomPadding: 12
            }
        }

        EdgeFade {
            anchors.fill: parent
            visible: root.page.content === "conversation" && root.page.body === "conversation"
            startExtent: root.page.edgeFade ? root.page.edgeFadeTop : 0
            endExtent: root.page.edgeFade ? root.page.edgeFadeBottom : 0
            ConversationTimeline {
                anchors.fill: parent
                timeline: root.page.timeline
                topPadding: root.page.contentTopPadding
                bottomPadding: root.page.contentBottomPadding
            }
        }

        Column {
            objectName: "trevix-code-conversation-loading"
            visible: root.page.content === "loading" && root.page.body === "conversation"
            anchors.centerIn: parent
            width: Math.min(parent.width - 40, 360)
            spacing: 0
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 30
                glyph: 0xe627  // sync
                color: AppTheme.palette.secondaryText
            }
            Item { width: 1; height: 12 }
            QQ.Text {
                width: parent.width
                horizontalAlignment: QQ.Text.AlignHCenter
                text: root.page.texts.loading
                font.pixelSize: 15
                font.weight: Font.Medium
                color: AppTheme.palette.text
            }
            Item { width: 1; height: 6 }
            QQ.Text {
                width: parent.width
                horizontalAlignment: QQ.Text.AlignHCenter
                wrapMode: QQ.Text.Wrap
                text: root.page.texts.syncing
                font.pixelSize: 13
                color: AppTheme.palette.secondaryText
            }
        }

        Column {
            objectName: "trevix-code-no-project-state"
            visible: root.page.content === "empty" && root.page.body === "conversation"
            anchors.centerIn: parent
            width: Math.min(parent.width - 40, 360)
            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 54
                height: 54
                radius: 27
                color: Qt.rgba(AppTheme.palette.accent.r, AppTheme.palette.accent.g,
                               AppTheme.palette.accent.b, 34 / 255)
                Icon {
                    anchors.centerIn: parent
                    size: 27
                    glyph: 0xf23a  // add_task
                    color: AppTheme.palette.accent
                }
            }
            Item { width: 1; height: 16 }
            QQ.Text {
                width: parent.width
                horizontalAlignment: QQ.Text.AlignHCenter
                wrapMode: QQ.Text.Wrap
                text: root.page.texts.createProject
                font.pixelSize: 22
                color: AppTheme.palette.text
            }
            Item { width: 1; height: 7 }
            QQ.Text {
                width: parent.width
                horizontalAlignment: QQ.Text.AlignHCenter
                wrapMode: QQ.Text.Wrap
                text: root.page.texts.explanation
                font.pixelSize: 14
                color: AppTheme.palette.secondaryText
            }
            Item { width: 1; height: 12 }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 7
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 7
                    height: 7
                    radius: 3.5
                    color: root.page.hostReady ? "#2BBF8A" : AppTheme.palette.secondaryText
                }
                QQ.Text {
                    objectName: "trevix-code-host-state"
                    text: root.page.hostReady ? root.page.texts.ready : root.page.texts.offline
                    font.pixelSize: 12
                    color: AppTheme.palette.secondaryText
                }
            }
            Item { width: 1; height: 20 }
            Button {
                objectName: "trevix-code-empty-create-project"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 210
                action: function() { root.page.createProject() }
                ButtonLabel { value: root.page.texts.create }
            }
        }
    }

    // Dims the chat (or lights a face) while the composer camera is open: over the header and the
    // conversation, never over the composer.
    ChatCameraIllumination {
        objectName: "trevix-code-camera-illumination-layer"
        z: 2
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: root.wide && composerSlot.active ? composerSlot.top : parent.bottom
        composer: root.page.composer !== undefined ? root.page.composer : null
    }

    Loader {
        id: composerSlot
        objectName: "trevix-code-chat-composer-slot"
        z: 3
        active: root.page.composerShown && root.composer !== null
        visible: active
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: item ? item.implicitHeight : 0
        sourceComponent: root.composer
        // The composer reads the page (its session lies behind it), its form and the bottom inset
        // it keeps clear of itself, when it declares them.
        onLoaded: {
            if ("page" in item) item.page = root.page
            if ("desktop" in item) item.desktop = Qt.binding(function() { return root.wide })
            if ("bottomInset" in item)
                item.bottomInset = Qt.binding(function() { return root.wide ? 0 : root.page.bottomInset })
        }
        // Reported after the change settles: the report rebuilds the page that placed the slot.
        onHeightChanged: Qt.callLater(composerSlot.report)
        function report() { if (composerSlot.height > 0) root.page.reportComposerHeight(composerSlot.height) }
    }
}
