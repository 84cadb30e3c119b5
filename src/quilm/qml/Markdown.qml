import QtQuick
import Quilm

// A markdown body: parsed by the CommonMark parser, laid out as blocks in `styleSheet`, sized to
// its content (it neither scrolls nor expands), not selectable. Single line breaks inside a
// paragraph stay soft. Links call `onTapLink` with their target; images come from `imageBuilder`
// (a component that may declare `address`, `title` and `alt`), or without one from the default
// image view. Tables are laid out as tables.
MarkdownBlocks {
    id: root

    // The markdown text (`data` is taken by every item's children).
    property string markdown
    property var palette: AppTheme.palette

    blocks: MessageLayout.blocks(markdown, palette)
}
