import QtQuick
import QtQuick as QQ
import Quilm
import TrevixShell

// A plan proposal in the timeline: what the planner proposes, its worker profile, the five actions
// while it is open, the outcome once settled, and the error block with a retry where the journal
// allows one. `card` is the timeline's proposal map; the actions go back through `timeline`.
Rectangle {
    id: root

    required property var card
    required property var timeline
    required property string identity
    property real availableWidth: 680

    objectName: card.key
    width: Math.min(availableWidth, 680)
    implicitHeight: column.implicitHeight + 28
    radius: 16
    color: AppTheme.palette.fill
    border.width: 1
    border.color: AppTheme.palette.outline

    Accessible.role: Accessible.Grouping
    Accessible.name: card.semantics

    function act(action, value) { root.timeline.proposalAction(root.identity, action, value || "") }

    Column {
        id: column
        x: 14
        y: 14
        width: root.width - 28
        spacing: 8

        Row {
            spacing: 8
            width: parent.width
            Icon {
                size: 18
                color: AppTheme.palette.accent
                glyph: root.card.accepted ? 0xe86c : 0xe97a  // check_circle_outline / account_tree
            }
            QQ.Text {
                objectName: "trevix-code-plan-proposal-title"
                width: parent.width - 26
                text: root.card.title
                wrapMode: QQ.Text.Wrap
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: AppTheme.palette.text
            }
        }
        QQ.Text {
            objectName: "trevix-code-plan-proposal-status"
            visible: text !== ""
            text: root.card.statusLine
            font.pixelSize: 12
            color: root.card.accepted ? AppTheme.palette.accent : AppTheme.palette.secondaryText
        }
        QQ.Text {
            visible: text !== ""
            text: root.card.ticketLabel
            font.pixelSize: 12
            color: AppTheme.palette.secondaryText
        }
        MessageMarkdown {
            visible: root.card.description !== ""
            width: parent.width
            markdown: root.card.description
        }
        TicketRequestEvidence {
            objectName: "trevix-code-plan-proposal-evidence"
            width: parent.width
            images: root.card.requestImages
            excerpt: root.card.evidence
            imageSource: root.timeline.evidenceImages
            inspectLabel: root.card.inspectImage
        }
        QQ.Text {
            objectName: "trevix-code-plan-proposal-work"
            visible: text !== ""
            text: root.card.workMetadata
            font.pixelSize: 12
            color: AppTheme.palette.secondaryText
        }
        SegmentedControl {
            objectName: "trevix-code-proposal-card-worker-profile-" + root.card.canonicalActionId
            visible: root.card.workerProfile
            width: Math.min(parent.width, 320)
            compact: true
            value: root.card.workerModel
            items: [{ value: "simple", label: "Simple", enabled: true },
                    { value: "normal", label: "Normal", enabled: true },
                    { value: "complex", label: "Complex", enabled: true }]
            onChangedAction: function(value) { root.act("workerModel", value) }
        }
        Flow {
            objectName: "trevix-code-plan-proposal-actions"
            visible: root.card.actions
            width: parent.width
            spacing: 8
            Repeater {
                model: [
                    { action: "plan", glyph: 0xe145, key: "trevix-code-add-proposal-to-plan" },
                    { action: "start", glyph: 0xe037, key: "trevix-code-start-proposal-now" },
                    { action: "queue", glyph: 0xe03b, key: "trevix-code-add-proposal-to-queue" },
                    { action: "edit", glyph: 0xe3c9, key: "trevix-code-edit-plan-proposal" },
                    { action: "dismiss", glyph: 0xe5cd, key: "trevix-code-dismiss-plan-proposal" }
                ]
                CircleIconButton {
                    required property var modelData
                    objectName: modelData.key
                    diameter: 40
                    iconSize: 18
                    glyph: modelData.glyph
                    selected: modelData.action === "queue"
                    tooltip: root.card.labels[modelData.action]
                    action: function() { root.act(modelData.action) }
                }
            }
        }
        QQ.Text {
            objectName: "trevix-code-plan-proposal-error-" + root.card.canonicalActionId
            visible: text !== ""
            width: parent.width
            text: root.card.errorText
            wrapMode: QQ.Text.Wrap
            font.pixelSize: 12
            color: "#E05656"
        }
        Button {
            objectName: "trevix-code-plan-proposal-retry"
            visible: root.card.errorText !== "" && root.card.canRetry
            textOnly: true
            size: ButtonSize.Medium
            action: function() { root.act("retry") }
            ButtonLabel { value: root.card.labels.retry }
        }
    }
}
