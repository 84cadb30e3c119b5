import QtQuick
import Quilm

// The markdown of a message in the message style sheet: body text at 15 with line height 1.38,
// accent underlined links, three title sizes, code in the packaged monospace font on the fill
// colour, quotes in secondary text on a rounded fill, 12 between blocks.
Markdown {
    id: root

    property var onOpenLink: null
    readonly property var body: DefaultTextStyle.style.merge(Quilm.bodyStyle(AppTheme.palette))
    readonly property var title: Quilm.titleStyle(AppTheme.palette)

    function titleAt(size) {
        return { color: root.title.color.valid ? root.title.color : AppTheme.palette.text,
                 fontSize: size, fontWeight: root.title.fontWeight }
    }
    readonly property var paragraphStyle: ({ color: body.color.valid ? body.color : AppTheme.palette.text,
                                              fontSize: 15, fontWeight: body.fontWeight })

    onTapLink: function(link) { if (root.onOpenLink) root.onOpenLink(link) }
    styleSheet: ({
        blockSpacing: 12,
        lineHeight: 1.38,
        paragraph: paragraphStyle,
        link: { color: AppTheme.palette.accent },
        h1: titleAt(22),
        h2: titleAt(19),
        h3: titleAt(17),
        code: { color: AppTheme.palette.text, fontSize: 13 },
        codeFontFamily: MessageLayout.codeFontFamily,
        codeBackground: AppTheme.palette.fill,
        codeBlockRadius: 14,
        quoteBackground: AppTheme.palette.fill,
        quoteRadius: 12,
        tableBorder: AppTheme.palette.outline,
        tableCellPadding: 8,
        quoted: {
            blockSpacing: 12,
            lineHeight: 1.38,
            paragraph: { color: AppTheme.palette.secondaryText, fontSize: 15, fontWeight: paragraphStyle.fontWeight },
            link: { color: AppTheme.palette.accent },
            h1: titleAt(22), h2: titleAt(19), h3: titleAt(17),
            code: { color: AppTheme.palette.text, fontSize: 13 },
            codeFontFamily: MessageLayout.codeFontFamily,
            codeBackground: AppTheme.palette.fill,
            codeBlockRadius: 14,
            quoteBackground: AppTheme.palette.fill,
            quoteRadius: 12,
            tableBorder: AppTheme.palette.outline,
            tableCellPadding: 8
        }
    })
}
