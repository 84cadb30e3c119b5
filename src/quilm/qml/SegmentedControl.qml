import QtQuick
import Quilm
import Qt5Compat.GraphicalEffects

// Picks one of a few values on a glass track, with a thumb behind the selected segment that
// slides between segments, follows a horizontal drag and swells while held. It keeps no
// selection: it shows `value` and reports the chosen value through `onChangedAction`.
// `items`: [{ value, label, enabled, child }]; a `child` (a Component, such as an agent's mark) is
// shown in place of the label's text, which still names the segment.
Item {
    id: root

    property var value
    property var items: []
    property var onChangedAction: null
    property bool compact: false
    readonly property var palette: AppTheme.palette
    readonly property var attributes: compact ? ChoiceRules.segmentedCompact : ChoiceRules.segmentedStandard

    // One more than the attributes' inset, for the track's border.
    readonly property real inset: attributes.inset + 1
    readonly property real thumbHeight: attributes.thumbHeight
    readonly property real thumbRadius: attributes.thumbRadius
    readonly property int count: items.length
    readonly property int selectedIndex: {
        for (let i = 0; i < items.length; ++i) if (items[i].value === value) return i
        return -1
    }
    property var activeIndex: undefined
    property var dragPosition: undefined
    property bool held: false
    readonly property int shownIndex: activeIndex !== undefined ? activeIndex : selectedIndex

    implicitWidth: 300
    implicitHeight: attributes.height

    // Keyboard use: Tab reaches a control that reports its choice; Left and Right choose the
    // enabled segment beside the selected one.
    activeFocusOnTab: enabled && onChangedAction !== null && count > 0
    Keys.onLeftPressed: function(event) { event.accepted = stepSelection(-1) }
    Keys.onRightPressed: function(event) { event.accepted = stepSelection(1) }
    function stepSelection(step) {
        for (let i = selectedIndex + step; i >= 0 && i < count; i += step) {
            if (items[i].enabled === false) continue
            commitSelectionAt(i)
            return true
        }
        return false
    }

    function commitSelectionAt(index) {
        activeIndex = undefined
        dragPosition = undefined
        const item = items[index]
        if (!item || item.enabled === false) return
        if (item.value !== value && onChangedAction) onChangedAction(item.value)
    }
    function updateDragAt(x) {
        const position = ChoiceRules.segmentedDragPosition(x, area.width, count)
        if (position === undefined) return
        dragPosition = position
        activeIndex = Math.round(position)
    }
    function clearActiveIndex() {
        activeIndex = undefined
        dragPosition = undefined
    }

    Rectangle {
        anchors.fill: parent
        radius: root.attributes.cornerRadius
        color: Qt.alpha(root.palette.dark ? root.palette.surface : root.palette.background, root.attributes.trackAlpha)
        border.width: 1
        border.color: root.palette.outline
    }

    // Where the keyboard stands; the pointer never shows it.
    Rectangle {
        objectName: "quilm-segment-focus"
        visible: root.activeFocus
        anchors.fill: parent
        anchors.margins: -3
        radius: root.attributes.cornerRadius + 3
        color: "transparent"
        border.width: 2
        border.color: root.palette.accent
        z: 1
    }

    Item {
        id: area
        objectName: "quilm-segment-area"
        anchors.fill: parent
        anchors.margins: root.inset
        readonly property real segmentWidth: root.count > 0 ? width / root.count : 0
        readonly property real thumbWidth: ChoiceRules.segmentedThumbWidth(width, height, root.count, root.thumbHeight, root.attributes.thumbWidth)
        readonly property var thumbPosition: root.dragPosition !== undefined ? root.dragPosition : (root.selectedIndex >= 0 ? root.selectedIndex : undefined)

        property real swell: root.held ? 1 : 0
        Behavior on swell {
            NumberAnimation {
                duration: Quilm.animationsDisabled ? 0 : (root.held ? root.attributes.holdMs : root.attributes.releaseMs)
                easing.type: root.held ? Easing.OutBack : Easing.OutCubic
            }
        }

        Item {
            id: slot
            visible: area.thumbPosition !== undefined
            width: area.thumbWidth
            height: root.thumbHeight
            y: (area.height - root.thumbHeight) / 2
            x: area.segmentWidth * ((area.thumbPosition !== undefined ? area.thumbPosition : 0) + 0.5) - width / 2
            Behavior on x {
                enabled: root.dragPosition === undefined
                NumberAnimation { duration: Quilm.animationsDisabled ? 0 : root.attributes.slideMs; easing.type: Easing.OutBack }
            }
            GlassThumb {
                id: thumb
                objectName: "quilm-segment-thumb"
                readonly property real grow: Math.max(0, area.swell)
                anchors.centerIn: parent
                width: slot.width + root.attributes.heldGrowthWidth * grow
                height: slot.height + root.attributes.heldGrowthHeight * grow
                radius: root.thumbRadius + 8 * grow
                borderColor: root.palette.outline
                // Top-left to bottom-right.
                startColor: root.palette.dark ? Qt.alpha(root.palette.text, 0.16) : "#F2FFFFFF"
                endColor: root.palette.dark ? Qt.alpha(root.palette.text, 0.08) : "#C7FFFFFF"
                layer.enabled: !root.palette.dark && GraphicsInfo.api !== GraphicsInfo.Software
                layer.effect: DropShadow { verticalOffset: 2; radius: 10; samples: 21; color: "#24000000" }
            }
        }

        Row {
            anchors.fill: parent
            Repeater {
                model: root.items
                delegate: Item {
                    required property var modelData
                    required property int index
                    readonly property bool itemEnabled: modelData.enabled !== false
                    objectName: "quilm-segment-" + index
                    width: area.segmentWidth
                    height: area.height
                    // A disabled segment's press target halves its opacity once more.
                    opacity: (itemEnabled ? 1 : 0.5) * ChoiceRules.segmentedLabelOpacity(root.compact, itemEnabled, index === root.shownIndex)
                    Behavior on opacity { NumberAnimation { duration: Quilm.animationsDisabled ? 0 : root.attributes.labelFadeMs } }
                    // One node per segment: its label, selected when shown, enabled as the item,
                    // and a tap that commits it.
                    enabled: itemEnabled
                    Accessible.role: Accessible.Button
                    Accessible.name: Quilm.textOf(modelData.label, root)
                    Accessible.selectable: true
                    Accessible.selected: index === root.shownIndex
                    Accessible.onPressAction: if (itemEnabled) root.commitSelectionAt(index)
                    Text {
                        visible: !modelData.child
                        anchors.centerIn: parent
                        value: modelData.label
                        color: root.palette.text
                        font.pixelSize: 16
                    }
                    Loader {
                        anchors.centerIn: parent
                        active: !!modelData.child
                        sourceComponent: modelData.child ? modelData.child : null
                    }
                }
            }
        }

        MouseArea {
            anchors.fill: parent
            preventStealing: true
            property real downX: 0
            property bool dragging: false
            onPressed: function (mouse) {
                downX = mouse.x
                dragging = false
                if (ChoiceRules.segmentedPressHoldsThumb(mouse.x, area.width, root.count, root.selectedIndex, area.thumbWidth))
                    root.held = true
            }
            onPositionChanged: function (mouse) {
                if (!dragging && Math.abs(mouse.x - downX) >= Qt.styleHints.startDragDistance) dragging = true
                if (dragging) root.updateDragAt(mouse.x)
            }
            onReleased: function (mouse) {
                root.held = false
                if (dragging) {
                    if (root.activeIndex !== undefined) root.commitSelectionAt(root.activeIndex)
                } else if (area.segmentWidth > 0) {
                    root.commitSelectionAt(Math.min(root.count - 1, Math.floor(mouse.x / area.segmentWidth)))
                }
                dragging = false
            }
            onCanceled: {
                root.held = false
                dragging = false
                root.clearActiveIndex()
            }
        }
    }
}
