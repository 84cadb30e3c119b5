import QtQuick
import Quilm

// The Work pane's ticket view of one account: the board of `scope` (a TicketsScope), and the
// ticket settings sheet with its retry dialog and the consent to automatic merging, opened on the
// root navigator when the scope asks.
// `shown` says whether the Work tab shows; the board is active while it does.
Item {
    id: root
    objectName: "trevix-code-tickets-scope"
    required property var scope
    property real topInset: 0
    property bool shown: true

    TicketBoard {
        anchors.fill: parent
        board: root.scope.board
        topInset: root.topInset
        shown: root.shown
    }

    Component {
        id: settingsSheet
        TicketSettingsSheet {}
    }
    Component {
        id: consentDialog
        ConfirmationSheet {
            destructive: false
            confirmKey: "trevix-code-merge-consent-allow"
            cancelKey: "trevix-code-merge-consent-not-now"
        }
    }
    Component {
        id: retryDialog
        ConfirmationSheet {
            destructive: false
            confirmKey: "trevix-code-ticket-settings-retry"
            cancelKey: "trevix-code-ticket-settings-retry-close"
        }
    }

    Connections {
        target: root.scope
        function onSettingsSheetRequested(sheet) {
            const route = ModalSheet.open(root, settingsSheet,
                                          { useRootNavigator: true, barrierColor: "#99000000",
                                            maximumHeightFraction: 0.7,
                                            properties: { sheet: sheet } },
                                          function() { root.scope.sheetClosed(sheet) })
            if (!route) root.scope.sheetClosed(sheet)
        }
        function onConsentRequested(title, message, allowLabel, notNowLabel) {
            const route = ModalSheet.open(root, consentDialog,
                                          { useRootNavigator: true, barrierColor: "#99000000",
                                            properties: { title: title, body: message,
                                                          cancelLabel: notNowLabel,
                                                          confirmLabel: allowLabel } },
                                          function(value) { root.scope.answerConsent(value) })
            if (!route) root.scope.answerConsent(undefined)
        }
        function onRetryRequested(title, message, closeLabel, retryLabel) {
            const route = ModalSheet.open(root, retryDialog,
                                          { useRootNavigator: true, barrierColor: "#99000000",
                                            properties: { title: title, body: message,
                                                          cancelLabel: closeLabel,
                                                          confirmLabel: retryLabel } },
                                          function(value) { root.scope.answerRetry(value) })
            if (!route) root.scope.answerRetry(undefined)
        }
    }
}
