import QtQuick as QQ
import QtQuick.Controls.Basic as Controls
import Quilm

// The design system's list: `itemCount` items from `itemBuilder` (a component with an `index`
// property, which is kept set),
// with a separator between items (`separatorBuilder`, else a Divider when `showDividers`, else
// nothing) unless `lazy`; `reverse` starts at the bottom (the chat timeline); `horizontal` lays
// the items out in a row (the composer's attachment strip).
QQ.ListView {
    id: root

    property int itemCount: 0
    property QQ.Component itemBuilder
    property QQ.Component separatorBuilder
    property bool showDividers: false
    property bool lazy: false
    property bool reverse: false
    property bool horizontal: false

    model: itemCount
    orientation: horizontal ? QQ.ListView.Horizontal : QQ.ListView.Vertical
    verticalLayoutDirection: reverse && !horizontal ? QQ.ListView.BottomToTop
                                                    : QQ.ListView.TopToBottom
    layoutDirection: reverse && horizontal ? Qt.RightToLeft : Qt.LeftToRight
    clip: true
    // The ambient scroll behaviour: its ends, whether content that fits scrolls, its scroll bars.
    readonly property var scrollBehavior: ScrollConfiguration.behavior
    readonly property real scrollExtent: horizontal ? contentWidth : contentHeight
    readonly property real viewExtent: horizontal ? width : height
    boundsBehavior: scrollBehavior.boundsBehavior
    interactive: scrollBehavior.interactive(scrollExtent, viewExtent)
    Controls.ScrollBar.vertical: Controls.ScrollBar {
        policy: !root.horizontal && root.scrollBehavior.scrollbarShown(root.scrollExtent,
                                                                       root.viewExtent)
                ? Controls.ScrollBar.AsNeeded : Controls.ScrollBar.AlwaysOff
    }
    Controls.ScrollBar.horizontal: Controls.ScrollBar {
        policy: root.horizontal && root.scrollBehavior.scrollbarShown(root.scrollExtent,
                                                                      root.viewExtent)
                ? Controls.ScrollBar.AsNeeded : Controls.ScrollBar.AlwaysOff
    }

    delegate: QQ.Item {
        id: entry
        required property int index
        readonly property bool separated: !root.lazy && index < root.itemCount - 1
        width: root.horizontal ? row.width : root.width
        height: root.horizontal ? root.height : column.height

        function hand(item) {
            if ("index" in item) item.index = Qt.binding(() => entry.index)
        }

        QQ.Column {
            id: column
            visible: !root.horizontal
            width: parent.width
            QQ.Loader {
                width: parent.width
                active: !root.horizontal
                sourceComponent: root.itemBuilder
                onLoaded: entry.hand(item)
            }
            QQ.Loader {
                width: parent.width
                active: !root.horizontal && entry.separated
                sourceComponent: root.separatorBuilder ? root.separatorBuilder
                               : root.showDividers ? divider : null
            }
        }

        QQ.Row {
            id: row
            visible: root.horizontal
            height: parent.height
            QQ.Loader {
                active: root.horizontal
                sourceComponent: root.itemBuilder
                onLoaded: entry.hand(item)
            }
            QQ.Loader {
                active: root.horizontal && entry.separated
                sourceComponent: root.separatorBuilder
            }
        }
    }

    QQ.Component {
        id: divider
        Divider {}
    }
}
