import QtQuick
import QtQuick as QQ
import Quilm

// One row of the timeline, by its kind: the paging row, a message, a completed thinking step, an
// activity (with a ticket's provider change), a plan proposal's card or a ticket's work iteration,
// which the timeline's ticket history view draws; rows of other kinds show nothing yet.
Item {
    id: root

    required property var timeline
    required property string identity
    required property string kind
    required property bool isUser
    required property bool boxed
    required property string body
    required property bool markdown
    required property string deliveryStatus
    required property string receiptKey
    required property bool canRetry
    required property var attachments
    required property bool textReveal
    required property var paragraphs
    required property var activity
    required property var paging
    required property var proposal
    required property var iteration
    required property bool backendUnavailable
    // The timeline's viewport coordinator: it keeps the row being read in place.
    property var viewport: null

    objectName: "trevix-code-row-" + identity
    implicitHeight: content.item ? content.item.implicitHeight + content.spacingBelow : 0
    height: implicitHeight

    Component.onCompleted: {
        if (!viewport) return
        viewport.attachRow(identity, root)
        viewport.rowResized(identity, height)
    }
    Component.onDestruction: if (viewport) viewport.detachRow(identity, root)
    onHeightChanged: if (viewport) viewport.rowResized(identity, height)

    Loader {
        id: content
        readonly property real spacingBelow: root.kind === "message" || root.kind === "thinking"
                                             || root.kind === "activity"
                                             || root.kind === "proposal" ? 14
                                           : root.kind === "iteration" && item
                                             && item.implicitHeight > 0 ? 12 : 0
        width: root.width
        sourceComponent: root.kind === "paging" ? pagingRow
                       : root.kind === "message" ? (root.isUser ? userRow : agentRow)
                       : root.kind === "thinking" ? thinkingRow
                       : root.kind === "proposal" && root.proposal ? proposalRow
                       : root.kind === "activity" && root.activity.state === "providerFailure"
                         ? providerFailureRow
                       : root.kind === "activity" && root.activity.state !== "nothing" ? activityRow
                       : root.kind === "iteration" ? iterationRow
                       : null
    }

    Component {
        id: attachmentStrip
        Row {
            spacing: 8
            Repeater {
                model: root.attachments
                MessageAttachmentTile {
                    required property var modelData
                    attachment: modelData
                    availableWidth: root.width
                    timeline: root.timeline
                }
            }
        }
    }

    Component {
        id: markdownImage
        MarkdownMessageImage {}
    }

    // In place of a reply no agent backend could take: the card that turns one on.
    Component {
        id: backendUnavailableCard
        Loader {
            objectName: "trevix-code-backend-unavailable"
            width: Math.min(root.width, 680)
            Component.onCompleted: setSource(root.timeline.backendUnavailableView,
                                             { card: root.timeline.backendUnavailableCard })
        }
    }
    readonly property bool showsBackendCard: root.timeline.backendUnavailableCard !== null
                                             && root.timeline.backendUnavailableView.toString() !== ""

    // The iteration as the ticket history view draws it, its messages drawn here as bubbles.
    Component {
        id: iterationRow
        Item {
            objectName: "trevix-code-ticket-iteration-row"
            implicitHeight: history.item ? history.item.height : 0
            Loader {
                id: history
                width: parent.width
                Component.onCompleted: {
                    const view = root.timeline.ticketHistoryView
                    if (view.toString() === "") return
                    history.setSource(view, {
                        iteration: root.timeline.ticketHistoryFor(root.identity, history),
                        transcriptMessages: root.iteration.transcript,
                        messageRenderer: transcriptMessage
                    })
                }
            }
        }
    }

    // One message of an iteration, from the `message` of the item it is loaded into: without
    // reveal, streaming indicator or retry.
    Component {
        id: transcriptMessage
        Loader {
            readonly property var message: parent ? parent.message : null
            objectName: message ? "trevix-code-transcript-" + message.identity : ""
            width: parent ? parent.width : 0
            sourceComponent: !message ? null : message.isUser ? transcriptUser : transcriptAgent
        }
    }

    Component {
        id: transcriptUser
        UserMessage {
            width: parent.width
            content: parent.message.body
            renderMarkdown: parent.message.markdown
            onOpenLink: function(link) { root.timeline.openLink(link) }
            imageBuilder: markdownImage
        }
    }

    Component {
        id: transcriptAgent
        AgentMessage {
            width: parent.width
            content: parent.message.body
            boxed: parent.message.boxed
            onOpenLink: function(link) { root.timeline.openLink(link) }
            imageBuilder: markdownImage
            replacement: parent.message.backendUnavailable && root.showsBackendCard
                         ? backendUnavailableCard : null
        }
    }

    Component {
        id: pagingRow
        Item {
            implicitHeight: 28
            ThinkingIndicator {
                anchors.centerIn: parent
                visible: root.paging.loading
                color: AppTheme.palette.secondaryText
                dotSize: 5
            }
            QQ.Text {
                objectName: "trevix-code-conversation-beginning"
                anchors.centerIn: parent
                visible: !root.paging.loading && !root.paging.hasMore
                text: root.paging.beginning
                font.pixelSize: 11
                color: AppTheme.palette.secondaryText
            }
        }
    }

    Component {
        id: proposalRow
        Item {
            implicitHeight: card.implicitHeight + 8
            PlanProposalCard {
                id: card
                y: 8
                card: root.proposal
                timeline: root.timeline
                identity: root.identity
                availableWidth: root.width
            }
        }
    }

    Component {
        id: userRow
        UserMessage {
            width: root.width
            content: root.body
            renderMarkdown: root.markdown
            onOpenLink: function(link) { root.timeline.openLink(link) }
            imageBuilder: markdownImage
            attachments: root.attachments.length > 0 ? attachmentStrip : null
            receipt: receiptMark
        }
    }

    Component {
        id: receiptMark
        MessageReceipt {
            objectName: root.receiptKey
            status: root.deliveryStatus
            onPressed: root.canRetry ? function() { root.timeline.retry(root.identity) } : null
        }
    }

    Component {
        id: agentRow
        AgentMessage {
            width: root.width
            content: root.body
            boxed: root.boxed
            reveal: root.textReveal
            revealStep: function() { if (root.viewport) root.viewport.prepareContentResize() }
            onOpenLink: function(link) { root.timeline.openLink(link) }
            imageBuilder: markdownImage
            attachments: root.attachments.length > 0 ? attachmentStrip : null
            replacement: root.backendUnavailable && root.showsBackendCard ? backendUnavailableCard
                                                                          : null
        }
    }

    Component {
        id: thinkingRow
        Column {
            topPadding: 8
            spacing: 8
            width: Math.min(root.width, 680)
            Repeater {
                model: root.paragraphs
                MessageMarkdown {
                    required property string modelData
                    width: parent.width
                    markdown: modelData
                    onOpenLink: function(link) { root.timeline.openLink(link) }
                }
            }
        }
    }

    Component {
        id: providerFailureRow
        Column {
            topPadding: 8
            spacing: 8
            QQ.Text {
                objectName: "trevix-code-ticket-provider-change-failure"
                width: Math.min(root.width, 680)
                text: root.activity.failure
                wrapMode: QQ.Text.Wrap
                font.pixelSize: 15
                color: AppTheme.palette.text
            }
            Button {
                objectName: "trevix-code-ticket-provider-change-retry"
                textOnly: true
                size: ButtonSize.Medium
                action: function() { root.timeline.retryTicketProviderChange() }
                ButtonLabel { value: root.activity.retry }
            }
        }
    }

    Component {
        id: activityRow
        Column {
            topPadding: 8
            spacing: 8
            leftPadding: MessageLayout.agentInset(root.width)
            Row {
                spacing: 9
                Icon {
                    visible: root.activity.error
                    size: 16
                    color: AppTheme.palette.accent
                    glyph: 0xe002  // warning
                }
                QQ.Text {
                    objectName: "trevix-code-activity-label"
                    visible: root.activity.showsLabel
                    text: root.activity.label
                    color: root.activity.state === "running" || root.activity.error
                           ? AppTheme.palette.accent : AppTheme.palette.text
                    font.pixelSize: root.activity.error ? 12 : 15
                }
                ThinkingIndicator {
                    visible: root.activity.state === "running" && !root.activity.completed
                    color: AppTheme.palette.accent
                    dotSize: 6
                }
            }
            QQ.Text {
                visible: root.activity.subtitle !== ""
                text: root.activity.subtitle
                width: Math.min(implicitWidth, root.width)
                maximumLineCount: 3
                elide: QQ.Text.ElideRight
                wrapMode: QQ.Text.Wrap
                font.pixelSize: 12
                color: AppTheme.palette.secondaryText
            }
            // The usage feature's footer of the ticket's run.
            Loader {
                objectName: "trevix-code-activity-usage"
                width: Math.min(root.width, 680) - MessageLayout.agentInset(root.width)
                active: root.activity.usageFooter !== undefined
                        && root.timeline.usageFooterView.toString() !== ""
                source: active ? root.timeline.usageFooterView : ""
                onLoaded: item.footer = Qt.binding(function() { return root.activity.usageFooter })
            }
        }
    }
}
