import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// One backend's model and reasoning for an AI mode stop or a ticket tier: the title, the default
// or the reset, the summary, and while expanded (a tier's card always is) the model field and the
// reasoning selector. `card` is AgentPreferencesViewMaps::workTierCard. A dragged reasoning goes
// to `onReasoningPreview`; a chosen model or released reasoning to `onChanged` as
// {model, reasoning}, a reset as null. `pickModel(backend, selectedId, chosen)` calls `chosen`
// with a model id when the user picks one.
Rectangle {
    id: root
    required property var card
    property string backend: ""
    property bool expanded: true
    property bool collapsible: false
    // The note shown when the shown choice is not among what the backend offers.
    property var unavailableText: AgentPreferencesRules.ladderUnavailableText
    property int unavailableLines: 1
    property var onToggle: null
    property var onReasoningPreview: null
    property var onChanged: null
    property var pickModel: null

    objectName: card.key
    implicitHeight: column.implicitHeight + 24
    radius: 14
    color: "transparent"
    border.width: 1
    border.color: AppTheme.palette.outline

    Column {
        id: column
        x: 12
        y: 12
        width: root.width - 24
        spacing: 8

        // The header toggles the card; the reset button lies over it, outside its press.
        Item {
            width: parent.width
            height: header.implicitHeight
            // A card that cannot collapse has an inert header, drawn as it is: a disabled press
            // target would fade it as if the card could not be used.
            Pressable {
                anchors.fill: parent
                animation: root.collapsible ? PressableAnimation.Fade : PressableAnimation.None
                action: root.collapsible ? function() { if (root.onToggle) root.onToggle() } : null
                Column {
                    id: header
                    width: parent.width
                    spacing: 4
                    Item {
                        width: parent.width
                        height: Math.max(title.implicitHeight, reset.implicitHeight)
                        Text {
                            id: title
                            anchors.left: parent.left
                            anchors.verticalCenter: parent.verticalCenter
                            value: root.card.title
                            maxLines: 1
                            style: Quilm.textStyle(0, 600, AppTheme.palette.text)
                        }
                        Row {
                            id: trailing
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 6
                            Text {
                                visible: root.card.usingDefault
                                anchors.verticalCenter: parent.verticalCenter
                                value: AgentPreferencesRules.usingDefaultText
                                maxLines: 1
                                style: Quilm.textStyle(AgentPreferencesRules.summarySize, 0,
                                                       AppTheme.palette.secondaryText)
                            }
                            Item {
                                visible: !root.card.usingDefault
                                width: reset.width
                                height: 1
                            }
                            Icon {
                                id: chevron
                                visible: root.collapsible
                                anchors.verticalCenter: parent.verticalCenter
                                glyph: root.expanded ? 0xe5ce : 0xe5cf  // expand_less, expand_more
                                size: AgentPreferencesRules.chevronSize
                                color: AppTheme.palette.secondaryText
                            }
                        }
                    }
                    Text {
                        objectName: root.card.key + "-summary"
                        width: parent.width
                        value: root.card.summary
                        maxLines: AgentPreferencesRules.summaryMaximumLines
                        elide: QQ.Text.ElideRight
                        style: Quilm.textStyle(AgentPreferencesRules.summarySize, 0,
                                               AppTheme.palette.secondaryText)
                    }
                }
            }
            Button {
                id: reset
                objectName: root.card.resetKey
                visible: !root.card.usingDefault
                anchors.right: parent.right
                anchors.rightMargin: root.collapsible ? chevron.width + trailing.spacing : 0
                y: (title.parent.height - height) / 2
                textOnly: true
                variant: ButtonVariant.Outlined
                size: ButtonSize.Small
                action: function() { if (root.onChanged) root.onChanged(null) }
                ButtonLabel { value: AgentPreferencesRules.resetTierText }
            }
        }

        Column {
            visible: root.expanded
            width: parent.width
            spacing: 8
            Text {
                objectName: root.card.unavailableKey
                visible: !root.card.offered
                width: parent.width
                value: root.unavailableText
                maxLines: root.unavailableLines
                elide: QQ.Text.ElideRight
                style: Quilm.textStyle(AgentPreferencesRules.summarySize, 0,
                                       AgentPreferencesRules.warningColor)
            }
            Text {
                value: AgentPreferencesRules.modelCaption
                style: Quilm.textStyle(AgentPreferencesRules.captionSize, 600, AppTheme.palette.text)
            }
            TicketWorkModelField {
                objectName: root.card.modelKey
                width: parent.width
                label: root.card.modelLabel
                onTap: function() {
                    if (!root.pickModel) return
                    root.pickModel(root.backend, root.card.shownModel, function(model) {
                        if (model && root.onChanged)
                            root.onChanged({ model: model, reasoning: root.card.resolvedReasoning })
                    })
                }
            }
            Text {
                value: AgentPreferencesRules.reasoningCaption
                style: Quilm.textStyle(AgentPreferencesRules.captionSize, 600, AppTheme.palette.text)
            }
            ReasoningSelector {
                objectName: root.card.reasoningKey
                width: parent.width
                options: root.card.efforts
                selectedIndex: root.card.reasoningIndex
                onChangedAction: function(effort) {
                    if (root.onReasoningPreview) root.onReasoningPreview(effort)
                }
                onChangeEndAction: function(effort) {
                    if (root.onChanged)
                        root.onChanged({ model: root.card.resolvedModel, reasoning: effort })
                }
            }
        }
    }
}
