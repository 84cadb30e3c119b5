import QtQuick
import Quilm
import TrevixSignIn

// Places the form's header and step column: the showcase when it is allowed and the window has
// the height for it, else a compact scrolling column. The two items are moved, not rebuilt, so
// what the fields hold survives a change of layout; the showcase's own state does not.
Item {
    id: layout

    property Item header
    property Item steps
    property bool showcaseAllowed: true
    property real codeFieldAllowance: 0
    readonly property real availableHeight: height - Quilm.media.safeAreaTop - Quilm.media.safeAreaBottom
    readonly property bool showcase: SignInRules.usesShowcase(showcaseAllowed, availableHeight)

    Loader {
        id: chosen
        anchors.fill: parent
        sourceComponent: layout.showcase ? showcaseLayout : compactLayout
    }

    Binding {
        target: layout.header
        property: "parent"
        value: chosen.item ? chosen.item.headerSlot : null
        when: layout.header !== null
    }
    Binding {
        target: layout.steps
        property: "parent"
        value: chosen.item ? chosen.item.stepSlot : null
        when: layout.steps !== null
    }
    Binding {
        target: layout.steps
        property: "width"
        value: chosen.item ? chosen.item.stepSlot.width : 0
        when: layout.steps !== null
    }
    Binding {
        target: layout.header
        property: "width"
        value: chosen.item ? chosen.item.headerSlot.width : 0
        when: layout.header !== null
    }

    Component {
        id: compactLayout
        Flickable {
            id: flick
            objectName: "trevix-code-auth-compact"
            readonly property alias headerSlot: headerSlot
            readonly property alias stepSlot: stepSlot
            x: Quilm.media.safeAreaLeft
            y: Quilm.media.safeAreaTop
            width: layout.width - Quilm.media.safeAreaLeft - Quilm.media.safeAreaRight
            height: layout.availableHeight
            contentWidth: width
            contentHeight: Math.max(column.height, SignInRules.compactMinimumHeight(layout.availableHeight)) + 2 * SignInRules.compactPadding
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            onMovementStarted: KeyboardFocus.dismiss()

            Column {
                id: column
                width: Math.min(SignInRules.compactMaxWidth, flick.width - 2 * SignInRules.compactPadding)
                x: (flick.width - width) / 2
                y: SignInRules.compactPadding + Math.max(0, (SignInRules.compactMinimumHeight(layout.availableHeight) - height) / 2)
                spacing: 0

                Item {
                    id: headerSlot
                    width: column.width
                    height: layout.header ? layout.header.implicitHeight : 0
                }
                Item { width: 1; height: SignInRules.compactHeaderGap }
                Item {
                    id: stepSlot
                    width: column.width
                    height: layout.steps ? layout.steps.height : 0
                }
            }
        }
    }

    Component {
        id: showcaseLayout
        AuthFeatureCarousel {
            codeFieldAllowance: layout.codeFieldAllowance
            availableHeight: layout.availableHeight
            headerHeight: layout.header ? layout.header.implicitHeight : 0
            stepsHeight: layout.steps ? layout.steps.height : 0
        }
    }
}
