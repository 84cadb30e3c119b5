import QtQuick
import QtQuick as QQ
import Quilm
import TrevixPreferences

// The weekly usage dialog: the backends' capacity, a retry while the week cannot be read, four
// metric cards, the week's navigation and chart, and the backend filter, over `modal` (a
// UsageModalView).
ActionSheet {
    id: root
    objectName: "trevix-code-weekly-usage"
    required property var modal
    property var manageProviders: null
    readonly property var content: modal.content
    readonly property var palette: AppTheme.palette

    title: content.title
    closeLabel: content.cancel
    onClose: function() { ModalSheetDragScope.route.pop() }

    function colorOf(kind) {
        return kind === "claude" ? UsageRules.claudeColor
             : kind === "text" ? root.palette.text : root.palette.accent
    }

    body: Component {
        ModalSheetScrollView {
            Column {
                x: 18
                width: parent.width - 36
                topPadding: 6
                bottomPadding: 14
                spacing: 0

                // The backends' capacity; pressing it opens the provider settings.
                Pressable {
                    objectName: "trevix-code-usage-manage-providers"
                    visible: root.content.showsCapacity
                    enabled: root.manageProviders !== null && root.modal.managesProviders
                    width: parent.width
                    height: visible ? capacityCard.height + UsageRules.sectionGap : 0
                    action: function() {
                        ModalSheetDragScope.route.pop()
                        if (root.manageProviders) root.manageProviders()
                    }
                    Rectangle {
                        id: capacityCard
                        width: parent.width
                        height: providers.implicitHeight + 24
                        radius: 14
                        color: root.palette.fill
                        UsageStackedProviders {
                            id: providers
                            x: 12
                            y: 12
                            width: parent.width - 24 - (chevron.visible ? 24 : 0)
                            detailed: true
                            rows: root.modal.capacities
                        }
                        Icon {
                            id: chevron
                            visible: root.manageProviders !== null && root.modal.managesProviders
                            anchors.right: parent.right
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: 0xe5cc  // chevron_right
                            size: 18
                            color: root.palette.secondaryText
                        }
                    }
                }

                Item {
                    visible: root.content.showsRetry
                    width: parent.width
                    height: visible ? retry.implicitHeight + UsageRules.sectionGap : 0
                    Button {
                        id: retry
                        objectName: "trevix-code-usage-retry"
                        textOnly: true
                        size: ButtonSize.Medium
                        action: function() { root.modal.retry() }
                        ButtonLabel { value: root.content.retry }
                    }
                }

                // The four metric cards, two a row.
                Grid {
                    objectName: "trevix-code-usage-metric-tabs"
                    width: parent.width
                    columns: 2
                    rowSpacing: UsageRules.tabGap
                    columnSpacing: UsageRules.tabGap
                    Repeater {
                        model: root.content.tabs
                        Pressable {
                            id: card
                            required property var modelData
                            objectName: modelData.key
                            enabled: modelData.selectable
                            width: (parent.width - UsageRules.tabGap) / 2
                            height: UsageRules.tabHeight
                            action: function() { root.modal.selectTab(card.modelData.id) }
                            Rectangle {
                                anchors.fill: parent
                                radius: 12
                                color: card.modelData.selected
                                       ? Qt.rgba(root.palette.accent.r, root.palette.accent.g,
                                                 root.palette.accent.b, UsageRules.selectedTabAlpha)
                                       : root.palette.fill
                                border.width: 1
                                border.color: card.modelData.selected ? root.palette.accent
                                                                      : root.palette.outline
                                Column {
                                    x: 12
                                    width: parent.width - 24
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 2
                                    Text {
                                        objectName: card.modelData.key + "-value"
                                        width: parent.width
                                        value: card.modelData.value
                                        style: Quilm.textStyle(
                                            UsageRules.tabValueSize, 700,
                                            card.modelData.selected ? root.palette.accent
                                            : card.modelData.selectable ? root.palette.text
                                                                        : root.palette.secondaryText)
                                        maxLines: 1
                                        elide: QQ.Text.ElideRight
                                    }
                                    Text {
                                        width: parent.width
                                        value: card.modelData.label
                                        style: Quilm.textStyle(
                                            UsageRules.tabLabelSize, 500,
                                            card.modelData.selected ? root.palette.text
                                                                    : root.palette.secondaryText)
                                        maxLines: 1
                                        elide: QQ.Text.ElideRight
                                    }
                                }
                            }
                        }
                    }
                }

                // The week shown, with the steps to the weeks around it.
                Row {
                    id: navigation
                    readonly property var week: root.content.navigation
                    width: parent.width
                    height: UsageRules.navigationHeight
                    Pressable {
                        objectName: "usage-previous-week"
                        width: 44
                        height: 44
                        Accessible.name: Quilm.textOf(navigation.week.previousTip, this)
                        action: function() { root.modal.selectWeek(navigation.week.previous) }
                        Icon {
                            anchors.centerIn: parent
                            glyph: 0xe5cb  // chevron_left
                            size: UsageRules.navigationIconSize
                            color: root.palette.text
                        }
                    }
                    Pressable {
                        objectName: "usage-current-week"
                        enabled: navigation.week.middleEnabled
                        width: navigation.width - 88
                        height: 44
                        action: function() { root.modal.selectWeek(navigation.week.current) }
                        Text {
                            objectName: "usage-current-week-label"
                            anchors.centerIn: parent
                            value: navigation.week.label
                            style: Quilm.textStyle(14, 600, root.palette.text)
                            align: QQ.Text.AlignHCenter
                        }
                    }
                    Pressable {
                        objectName: "usage-next-week"
                        enabled: navigation.week.nextEnabled
                        width: 44
                        height: 44
                        Accessible.name: Quilm.textOf(navigation.week.nextTip, this)
                        action: function() { root.modal.selectWeek(navigation.week.next) }
                        Icon {
                            anchors.centerIn: parent
                            glyph: 0xe5cc  // chevron_right
                            size: UsageRules.navigationIconSize
                            color: root.palette.text
                        }
                    }
                }

                // Seven days, bars against the week's largest value.
                Rectangle {
                    objectName: "trevix-code-usage-week-chart"
                    width: parent.width
                    height: UsageRules.chartHeight
                    radius: 14
                    color: root.palette.fill
                    Row {
                        x: 8
                        width: parent.width - 16
                        height: parent.height - 12
                        Repeater {
                            model: root.content.days
                            Item {
                                id: day
                                required property var modelData
                                objectName: "usage-chart-day-" + modelData.calendarDate
                                width: parent.width / 7
                                height: parent.height
                                Column {
                                    anchors.bottom: parent.bottom
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    width: parent.width
                                    spacing: 0
                                    Text {
                                        objectName: day.objectName + "-value"
                                        width: parent.width
                                        value: day.modelData.value
                                        align: QQ.Text.AlignHCenter
                                        style: Quilm.textStyle(
                                            UsageRules.chartValueSize, 0,
                                            day.modelData.hasValue ? root.palette.text
                                                                   : root.palette.secondaryText)
                                        maxLines: 1
                                        elide: QQ.Text.ElideRight
                                    }
                                    Item { width: 1; height: 5 }
                                    Rectangle {
                                        objectName: day.objectName + "-bar"
                                        anchors.horizontalCenter: parent.horizontalCenter
                                        width: UsageRules.barWidth
                                        height: day.modelData.barHeight
                                        radius: UsageRules.barRadius
                                        color: day.modelData.hasValue ? root.colorOf(root.content.barColor)
                                                                      : root.palette.outline
                                    }
                                    Item { width: 1; height: 7 }
                                    Text {
                                        width: parent.width
                                        value: day.modelData.label
                                        align: QQ.Text.AlignHCenter
                                        style: Quilm.textStyle(UsageRules.chartLabelSize, 0,
                                                               root.palette.secondaryText)
                                        maxLines: 1
                                        wrapMode: QQ.Text.NoWrap
                                    }
                                }
                            }
                        }
                    }
                }

                Item { width: 1; height: UsageRules.filterGap }

                // Both backends, Claude Rivu's or Codex's.
                Row {
                    objectName: "trevix-code-usage-backend-filter"
                    anchors.right: parent.right
                    spacing: UsageRules.pillGap
                    Repeater {
                        model: root.content.pills
                        Pressable {
                            id: pill
                            required property var modelData
                            objectName: modelData.key
                            enabled: !modelData.disabled
                            opacity: modelData.disabled ? UsageRules.disabledOpacity : 1
                            width: pillRow.implicitWidth + 20
                            height: pillRow.implicitHeight + 10
                            action: function() { root.modal.selectBackend(pill.modelData.backend) }
                            Rectangle {
                                anchors.fill: parent
                                radius: height / 2
                                color: pill.modelData.selected ? root.palette.fill : "transparent"
                            }
                            Row {
                                id: pillRow
                                anchors.centerIn: parent
                                spacing: 6
                                Rectangle {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: UsageRules.pillDot
                                    height: UsageRules.pillDot
                                    radius: width / 2
                                    color: root.colorOf(pill.modelData.dot)
                                }
                                Text {
                                    value: pill.modelData.label
                                    style: Quilm.textStyle(
                                        UsageRules.pillTextSize,
                                        pill.modelData.selected ? 600 : 400,
                                        pill.modelData.selected ? root.palette.text
                                                                : root.palette.secondaryText)
                                    wrapMode: QQ.Text.NoWrap
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
