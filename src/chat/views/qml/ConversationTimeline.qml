import QtQuick
import QtQuick as QQ
import Quilm
import TrevixChat

// The conversation as one reversed list: the newest row at the bottom, older history asked for
// near the top, and the control that leads back to the latest row while the reader is away.
Item {
    id: root

    required property var timeline
    property real topPadding: 0
    property real bottomPadding: 0
    // The thread's list (the sketch thread overlay reads its scroll position).
    readonly property alias threadList: list

    // Keeps the list at the latest row or holds the row being read in place; it also asks for
    // older history near the top and lets it go at the latest row.
    ConversationViewport {
        id: timelineViewport
        objectName: "trevix-code-conversation-viewport"
        list: list
        timeline: root.timeline
        keyboardInset: Quilm.media ? Quilm.media.keyboardInset : 0
        safeAreaBottom: Quilm.media ? Quilm.media.safeAreaBottom : 0
        animationsDisabled: Quilm.animationsDisabled
    }

    QQ.ListView {
        id: list
        objectName: "trevix-code-assistant-item-list"
        anchors.fill: parent
        model: root.timeline
        verticalLayoutDirection: QQ.ListView.BottomToTop
        clip: true
        spacing: 0
        topMargin: root.topPadding
        bottomMargin: root.bottomPadding
        leftMargin: 12
        rightMargin: 12
        // Rows near the view are built; the rest wait until they scroll close.
        cacheBuffer: 600
        reuseItems: false
        // The viewport places the list; the list never moves to a current item on its own.
        currentIndex: -1
        highlightFollowsCurrentItem: false
        delegate: ConversationEntry {
            width: list.width - list.leftMargin - list.rightMargin
            timeline: root.timeline
            viewport: timelineViewport
        }
    }

    Component {
        id: proposalEditorSheet
        ProposalEditorSheet {}
    }
    // The editor of a proposal's card opens over the whole window; it goes with its sheet.
    Connections {
        target: root.timeline
        function onProposalEditorRequested(editor) {
            const route = ModalSheet.open(root, proposalEditorSheet,
                                          { useRootNavigator: true, barrierColor: "#99000000",
                                            maximumHeightFraction: 0.78,
                                            properties: { editor: editor } },
                                          function() { editor.release() })
            if (!route) editor.release()
        }
    }

    CircleIconButton {
        id: latest
        objectName: "trevix-code-conversation-latest-control"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.bottomPadding
        diameter: 34
        iconSize: 20
        glyph: 0xe5cf  // expand_more
        tooltip: root.timeline.latestLabel
        opacity: root.timeline.awayFromLatest ? 1 : 0
        enabled: root.timeline.awayFromLatest
        visible: opacity > 0
        action: function() { root.timeline.latestPressed() }
        Behavior on opacity {
            enabled: !Quilm.animationsDisabled
            QQ.NumberAnimation { duration: 160; easing.type: QQ.Easing.OutCubic }
        }
    }
}
