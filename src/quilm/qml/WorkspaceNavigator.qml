import QtQuick
import QtQuick.Controls.Basic as Controls
import Quilm

// Shows the stack of a WorkspaceNavigationController in a nested navigator: nothing (and no
// navigator) while it is empty; otherwise one page per entry, matched by key, so a page whose key
// stays keeps its place while its builder is replaced. `fade` fades pages in and out over 200 ms
// and leaves the covered page where it is.
Item {
    id: root

    property WorkspaceNavigationController controller
    property bool fade: false
    readonly property int depth: stack.item ? stack.item.depth : 0

    Loader {
        id: stack
        anchors.fill: parent
        active: root.controller !== null && !root.controller.isEmpty
        sourceComponent: navigatorComponent
        onLoaded: item.follow()
    }

    Connections {
        target: root.controller
        function onChanged() { if (stack.item) stack.item.follow() }
    }

    Component {
        id: navigatorComponent

        Controls.StackView {
            id: navigator
            objectName: "quilm-workspace-navigator"

            // Pops to the longest run of pages whose keys still match, then pushes the rest.
            function follow() {
                const pages = root.controller.pages
                let same = 0
                while (same < depth && same < pages.length
                       && get(same, Controls.StackView.ForceLoad).pageKey === pages[same].key) {
                    get(same, Controls.StackView.ForceLoad).builder = pages[same].builder
                    ++same
                }
                const instant = root.fade ? Controls.StackView.Transition : Controls.StackView.Immediate
                if (same < depth) {
                    if (same === 0) clear(instant)
                    else pop(get(same - 1), instant)
                }
                for (let i = same; i < pages.length; ++i) {
                    push(pageComponent, { pageKey: pages[i].key, builder: pages[i].builder },
                         i === pages.length - 1 ? instant : Controls.StackView.Immediate)
                }
            }

            pushEnter: root.fade ? fadeIn : null
            pushExit: root.fade ? stay : null
            popEnter: root.fade ? stay : null
            popExit: root.fade ? fadeOut : null
            replaceEnter: root.fade ? fadeIn : null
            replaceExit: root.fade ? fadeOut : null

            Transition {
                id: fadeIn
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 200 }
            }
            Transition {
                id: fadeOut
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 200 }
            }
            Transition { id: stay }
        }
    }

    Component {
        id: pageComponent

        Loader {
            property string pageKey
            property var builder
            objectName: "quilm-workspace-page-" + pageKey
            sourceComponent: builder
        }
    }
}
