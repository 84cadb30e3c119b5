import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm

// The end of a section, or the place of one not presented: on every layout pass of the board it
// tells the view model how near it is, and after the frame, when the rule scheduled a page, it
// measures again and lets the view model decide.
Item {
    id: root
    required property var board
    required property Flickable flickable
    required property string section
    property bool feedback: false
    width: parent ? parent.width : 0
    height: feedback && progress.visible ? 32 : 0

    function nearness() {
        if (!flickable) return { remaining: 0, past: 0 }
        const start = root.mapToItem(flickable.contentItem, 0, 0).y
        const top = flickable.contentY - flickable.cacheExtent
        const bottom = flickable.contentY + flickable.height + flickable.cacheExtent
        return { remaining: start <= bottom && start + root.height >= top ? bottom - start : 0,
                 past: flickable.contentY - start }
    }
    function pass() {
        const n = nearness()
        if (root.board.boundaryPass(root.objectName, root.section, n.remaining, n.past))
            runLater.start()
    }
    function run() {
        const n = nearness()
        root.board.boundaryRun(root.objectName, root.section, true, n.remaining, n.past)
    }

    Connections {
        target: root.flickable
        function onLayoutPassed() { root.pass() }
    }
    Component.onCompleted: passLater.start()

    // The measurements wait for the end of this turn of the event loop on timers of the item's
    // own: a list that releases the item stops them with it, where a deferred call would still run
    // in the released item's context.
    Timer {
        id: passLater
        interval: 0
        onTriggered: root.pass()
    }
    Timer {
        id: runLater
        interval: 0
        onTriggered: root.run()
    }

    Controls.BusyIndicator {
        id: progress
        objectName: root.objectName + "-progress"
        anchors.centerIn: parent
        width: 18
        height: 18
        visible: root.feedback && root.board.pageFeedback(root.section)
        running: visible
    }
}
