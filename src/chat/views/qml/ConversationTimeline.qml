import QtQuick
import QtQuick as QQ
import Quilm

// The conversation as one reversed list: the newest row at the bottom, older history asked for
// near the top, and the control that leads back to the latest row while the reader is away.
Item {
    id: root

    required property var timeline
    property real topPadding: 0
    property real bottomPadding: 0

    function latestContentY() { return list.bottomMargin - list.height }

    function reportScroll() {
        // The list is laid out upward from y 0, so the latest end does not move while rows of
        // estimated height are built above.
        const fromLatest = Math.max(0, root.latestContentY() - list.contentY)
        const toOldest = Math.max(0, list.contentY - list.originY + list.topMargin)
        const towardOlder = list.moving && list.verticalVelocity < 0
        root.timeline.reportScroll(fromLatest, toOldest, towardOlder)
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
        onContentYChanged: root.reportScroll()
        onContentHeightChanged: root.reportScroll()
        delegate: ConversationEntry {
            width: list.width - list.leftMargin - list.rightMargin
            timeline: root.timeline
        }

        QQ.NumberAnimation {
            id: toLatest
            target: list
            property: "contentY"
            duration: 260
            easing.type: QQ.Easing.OutCubic
        }
        Connections {
            target: root.timeline
            function onScrollToLatestRequested() {
                const latestY = root.latestContentY()
                if (Quilm.animationsDisabled) {
                    list.contentY = latestY
                    return
                }
                toLatest.to = latestY
                toLatest.restart()
            }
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
        Behavior on opacity { QQ.NumberAnimation { duration: 160; easing.type: QQ.Easing.OutCubic } }
    }
}
