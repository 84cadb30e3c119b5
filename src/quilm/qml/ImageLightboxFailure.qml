import QtQuick
import QtQuick as QQ
import Quilm

// What the lightbox shows in place of an image it cannot show: the message and, when a retry is
// offered (`retryAction`), the retry button.
Item {
    id: root
    objectName: "quilm-lightbox-failure"

    property var labels: LightboxTexts.standardLabels
    property var retryAction: null

    implicitWidth: column.implicitWidth + 48
    implicitHeight: column.implicitHeight + 48

    Column {
        id: column
        anchors.centerIn: parent
        width: Math.min(implicitWidth, Math.max(0, root.width - 48))
        spacing: 16

        Text {
            objectName: "quilm-lightbox-failure-message"
            width: parent.width
            value: root.retryAction ? root.labels.imageUnavailable : root.labels.imageSourceUnavailable
            style: Quilm.bodyStyle(AppTheme.palette, AppTheme.palette.secondaryText)
            align: QQ.Text.AlignHCenter
        }

        Button {
            objectName: "quilm-lightbox-retry"
            visible: root.retryAction !== null
            anchors.horizontalCenter: parent.horizontalCenter
            variant: ButtonVariant.Outlined
            size: ButtonSize.Large
            roundEdges: false
            action: root.retryAction
            ButtonLabel { value: root.labels.retryImage }
        }
    }
}
