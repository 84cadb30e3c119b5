/*
 * Parses Markdown with md4c into a tree of blocks, and turns that tree into nested variants for
 * QML. md4c reports blocks, spans and text as a stream of callbacks; Builder keeps the open
 * containers on a stack and collects inline content as rich text HTML in the current leaf block.
 * Code blocks collect plain text instead, and images are gathered beside the HTML. A separate
 * function decides which image addresses become a URL and answers an empty one for the rest.
 */
#include "quilm/message/markdown_document.h"

#include <md4c.h>

#include <QtCore/QByteArray>
#include <QtCore/QFileInfo>

namespace trevix {

namespace {

// The length is needed because md4c's text pieces are not null-terminated.
QString fromUtf8(const MD_CHAR* text, MD_SIZE size) {
  return QString::fromUtf8(text, static_cast<qsizetype>(size));
}

QString attribute(const MD_ATTRIBUTE& attr) {
  return fromUtf8(attr.text, attr.size);
}

// Collects md4c's events into blocks. Text goes to the first open target in this order: the code
// block, the image's alt text, then the inline block. The handlers return 0 throughout, since any
// other value would make md_parse stop.
class Builder {
 public:
  explicit Builder(const MarkdownInlineStyle& style) : m_style(style) {
    m_root = std::make_unique<MarkdownBlock>();
    // The root is only a holder: take() hands out its children, never the root itself. It must not
    // be a list, or add() would wrap each top-level block in an item.
    m_root->kind = MarkdownBlock::Kind::quote;
    m_stack.push_back(m_root.get());
  }

  // Moves the children out, so it is meant to be called once, after parsing has ended.
  std::vector<std::unique_ptr<MarkdownBlock>> take() { return std::move(m_root->children); }

  int enterBlock(MD_BLOCKTYPE type, void* detail) {
    using K = MarkdownBlock::Kind;
    switch (type) {
      case MD_BLOCK_DOC:
        return 0;
      case MD_BLOCK_QUOTE:
        push(K::quote);
        return 0;
      case MD_BLOCK_UL:
        push(K::list);
        return 0;
      case MD_BLOCK_OL: {
        MarkdownBlock* list = push(K::list);
        list->ordered = true;
        // A list that begins with "3." keeps 3 as its start.
        list->start = static_cast<int>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start);
        return 0;
      }
      case MD_BLOCK_LI:
        push(K::item);
        return 0;
      case MD_BLOCK_HR:
        add(K::rule);
        return 0;
      case MD_BLOCK_H:
        // A heading is a leaf: it is not put on the stack, and leaveBlock ends it by clearing
        // m_inline.
        m_inline = add(K::heading);
        m_inline->level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        return 0;
      case MD_BLOCK_CODE:
        m_code = add(K::code);
        return 0;
      case MD_BLOCK_TABLE: {
        MarkdownBlock* table = push(K::table);
        table->columns = static_cast<int>(static_cast<MD_BLOCK_TABLE_DETAIL*>(detail)->col_count);
        return 0;
      }
      case MD_BLOCK_THEAD:
        m_tableHead = true;
        return 0;
      case MD_BLOCK_TBODY:
        m_tableHead = false;
        return 0;
      case MD_BLOCK_TR:
        push(K::row);
        // push has just put the row on top, so the entry below it is the table. With root, table
        // and row on the stack, size 3 gives index 1. Head and body sections are not stacked,
        // which keeps this true.
        if (m_tableHead) ++m_stack[m_stack.size() - 2]->headerRows;
        return 0;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        m_inline = add(K::paragraph);
        m_inline->align = alignOf(static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
        // Header cells are bold through their HTML; leaveBlock adds the closing tag.
        if (type == MD_BLOCK_TH) m_inline->html = QStringLiteral("<b>");
        return 0;
      case MD_BLOCK_HTML:
      case MD_BLOCK_P:
      default:
        // Raw HTML reads as a paragraph of its text.
        if (!m_inline) m_inline = add(K::paragraph);
        return 0;
    }
  }

  int leaveBlock(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_DOC:
      case MD_BLOCK_HR:
        return 0;
      case MD_BLOCK_QUOTE:
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
      case MD_BLOCK_LI:
      case MD_BLOCK_TABLE:
      case MD_BLOCK_TR:
        // The types listed here are exactly those that enterBlock pushes; a new container must be
        // added in both places, or the stack drifts. Clearing m_inline keeps later text out of the
        // closed container, and the size check keeps the root in place.
        m_inline = nullptr;
        if (m_stack.size() > 1) m_stack.pop_back();
        return 0;
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY:
        return 0;
      case MD_BLOCK_CODE:
        // Drops one final line break, so "a\nb\n" is stored as "a\nb"; further blank lines at the
        // end remain.
        if (m_code && m_code->text.endsWith(QLatin1Char('\n'))) m_code->text.chop(1);
        m_code = nullptr;
        return 0;
      case MD_BLOCK_TH:
        if (m_inline) m_inline->html += QStringLiteral("</b>");
        m_inline = nullptr;
        return 0;
      case MD_BLOCK_TD:
        m_inline = nullptr;
        return 0;
      default:
        if (type == MD_BLOCK_P || type == MD_BLOCK_H || type == MD_BLOCK_HTML) m_inline = nullptr;
        return 0;
    }
  }

  int enterSpan(MD_SPANTYPE type, void* detail) {
    // Inside an image, spans add no markup and are only counted, so that the image's own end can
    // be told from theirs. For ![a *b*](x) the depth goes to 1 and back to 0, and the alt text
    // becomes "a b".
    if (m_image) {
      ++m_imageDepth;
      return 0;
    }
    switch (type) {
      case MD_SPAN_EM:
        append(QStringLiteral("<i>"));
        break;
      case MD_SPAN_STRONG:
        append(QStringLiteral("<b>"));
        break;
      case MD_SPAN_DEL:
        append(QStringLiteral("<s>"));
        break;
      case MD_SPAN_CODE:
        // Only the opening tag is written here; the code itself arrives through text(), which
        // escapes it.
        append(QStringLiteral("<span style=\"font-family:'%1'; font-size:%2px; color:%3; "
                              "background-color:%4\">")
                   .arg(m_style.codeFontFamily.toHtmlEscaped())
                   .arg(m_style.codeFontSize)
                   .arg(m_style.codeColor.name(QColor::HexRgb),
                        m_style.codeBackground.name(QColor::HexRgb)));
        break;
      case MD_SPAN_A: {
        // The address is escaped so that a quote in it cannot end the attribute. Address and
        // colour go into one arg call, because chained calls would take a sequence such as %1F in
        // the address for a placeholder.
        const auto* a = static_cast<MD_SPAN_A_DETAIL*>(detail);
        // The rich text reader ignores the view's link colour: the link carries its own.
        append(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline\">")
                   .arg(attribute(a->href).toHtmlEscaped(), m_style.linkColor.name(QColor::HexRgb)));
        break;
      }
      case MD_SPAN_IMG: {
        const auto* img = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
        // While m_image is set, text goes to its alt text and spans are only counted.
        m_image = std::make_unique<MarkdownImage>(
            MarkdownImage{attribute(img->src), attribute(img->title), QString()});
        m_imageDepth = 0;
        break;
      }
      default:
        break;
    }
    return 0;
  }

  int leaveSpan(MD_SPANTYPE type) {
    if (m_image) {
      if (type == MD_SPAN_IMG && m_imageDepth == 0) {
        // The image joins whichever leaf is open, which can also be a heading or a table cell; a
        // paragraph is made if there is none. The HTML gets no mark for it.
        if (!m_inline) m_inline = add(MarkdownBlock::Kind::paragraph);
        m_inline->images.push_back(std::move(*m_image));
        m_image.reset();
      } else {
        --m_imageDepth;
      }
      return 0;
    }
    switch (type) {
      case MD_SPAN_EM:
        append(QStringLiteral("</i>"));
        break;
      case MD_SPAN_STRONG:
        append(QStringLiteral("</b>"));
        break;
      case MD_SPAN_DEL:
        append(QStringLiteral("</s>"));
        break;
      case MD_SPAN_CODE:
        append(QStringLiteral("</span>"));
        break;
      case MD_SPAN_A:
        append(QStringLiteral("</a>"));
        break;
      default:
        break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, const MD_CHAR* chars, MD_SIZE size) {
    QString piece = fromUtf8(chars, size);
    // md4c reports a null character as its own text type, and CommonMark replaces it with U+FFFD.
    if (type == MD_TEXT_NULLCHAR) piece = QString(QChar(0xFFFD));
    // Code stays unescaped because it is stored in the plain text field, not in the HTML.
    if (m_code) {
      m_code->text += piece;
      return 0;
    }
    if (m_image) {
      if (type != MD_TEXT_BR && type != MD_TEXT_SOFTBR) m_image->alt += piece;
      return 0;
    }
    switch (type) {
      case MD_TEXT_BR:
        append(QStringLiteral("<br/>"));
        break;
      case MD_TEXT_SOFTBR:
        // A single line break inside a paragraph stays soft.
        append(QStringLiteral(" "));
        break;
      case MD_TEXT_ENTITY:
        // Decoded by the rich text reader, or shown as written; never markup.
        append(piece.startsWith(QLatin1Char('&')) && piece.endsWith(QLatin1Char(';'))
                   ? piece
                   : piece.toHtmlEscaped());
        break;
      default:
        // Escaping must come before the line breaks are replaced, or the new tags would be escaped
        // as well: "a<b\nc" becomes "a&lt;b<br/>c". Raw HTML also passes here, so its tags show as
        // written.
        append(piece.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br/>")));
        break;
    }
    return 0;
  }

 private:
  static MarkdownBlock::Align alignOf(MD_ALIGN align) {
    switch (align) {
      case MD_ALIGN_LEFT:
        return MarkdownBlock::Align::left;
      case MD_ALIGN_CENTER:
        return MarkdownBlock::Align::center;
      case MD_ALIGN_RIGHT:
        return MarkdownBlock::Align::right;
      case MD_ALIGN_DEFAULT:
        // A column without an alignment mark becomes start, which is kept apart from an explicit
        // left.
        break;
    }
    return MarkdownBlock::Align::start;
  }

  // Appends a block to the innermost open container without opening it. Blocks are allocated one
  // by one, so the returned pointer stays valid while the child vectors grow.
  MarkdownBlock* add(MarkdownBlock::Kind kind) {
    MarkdownBlock* parent = m_stack.back();
    if (parent->kind == MarkdownBlock::Kind::list && kind != MarkdownBlock::Kind::item) {
      // Text straight in a list (never from md4c) gets an item of its own.
      parent->children.push_back(std::make_unique<MarkdownBlock>());
      parent->children.back()->kind = MarkdownBlock::Kind::item;
      parent = parent->children.back().get();
    }
    parent->children.push_back(std::make_unique<MarkdownBlock>());
    MarkdownBlock* block = parent->children.back().get();
    block->kind = kind;
    return block;
  }

  MarkdownBlock* push(MarkdownBlock::Kind kind) {
    // Text that follows must not land in a paragraph begun before this container.
    m_inline = nullptr;
    MarkdownBlock* block = add(kind);
    m_stack.push_back(block);
    return block;
  }

  void append(const QString& html) {
    // Tight list items carry their text without a paragraph.
    if (!m_inline) m_inline = add(MarkdownBlock::Kind::paragraph);
    m_inline->html += html;
  }

  // Held by reference, so the style must outlive the builder; parseMarkdown keeps both for the
  // length of the call.
  const MarkdownInlineStyle& m_style;
  std::unique_ptr<MarkdownBlock> m_root;
  // Open containers from the root to the innermost. The pointers do not own anything; the tree
  // under m_root does.
  std::vector<MarkdownBlock*> m_stack;
  // The leaf that takes inline HTML, or null when the next inline text has to start a paragraph.
  MarkdownBlock* m_inline = nullptr;
  MarkdownBlock* m_code = nullptr;
  bool m_tableHead = false;
  std::unique_ptr<MarkdownImage> m_image;
  // Number of spans open inside the current image.
  int m_imageDepth = 0;
};

QVariantMap imageToVariant(const MarkdownImage& image) {
  return {{QStringLiteral("source"), image.source},
          {QStringLiteral("title"), image.title},
          {QStringLiteral("alt"), image.alt}};
}

QString kindName(MarkdownBlock::Kind kind) {
  switch (kind) {
    case MarkdownBlock::Kind::paragraph:
      return QStringLiteral("paragraph");
    case MarkdownBlock::Kind::heading:
      return QStringLiteral("heading");
    case MarkdownBlock::Kind::code:
      return QStringLiteral("code");
    case MarkdownBlock::Kind::quote:
      return QStringLiteral("quote");
    case MarkdownBlock::Kind::list:
      return QStringLiteral("list");
    case MarkdownBlock::Kind::item:
      return QStringLiteral("item");
    case MarkdownBlock::Kind::rule:
      return QStringLiteral("rule");
    case MarkdownBlock::Kind::table:
      return QStringLiteral("table");
    case MarkdownBlock::Kind::row:
      return QStringLiteral("row");
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new kind is not named.
  return {};
}

QString alignName(MarkdownBlock::Align align) {
  switch (align) {
    case MarkdownBlock::Align::start:
      return QStringLiteral("start");
    case MarkdownBlock::Align::left:
      return QStringLiteral("left");
    case MarkdownBlock::Align::center:
      return QStringLiteral("center");
    case MarkdownBlock::Align::right:
      return QStringLiteral("right");
  }
  return {};
}

// Cells take this shorter form, and are the only blocks whose alignment is passed on.
QVariantMap cellToVariant(const MarkdownBlock& cell) {
  QVariantList images;
  for (const auto& image : cell.images) images.append(imageToVariant(image));
  return {{QStringLiteral("html"), cell.html},
          {QStringLiteral("images"), images},
          {QStringLiteral("align"), alignName(cell.align)}};
}

}  // namespace

// Turns an image address into a URL to load, or an empty URL when it is refused. Accepted https
// and http addresses are returned without checking that they exist, while local ones must name an
// existing file.
QUrl markdownImageUrl(const QString& address) {
  const QString trimmed = address.trimmed();
  // Local pictures are read at once: only regular files, never a device or a pipe that would
  // hold the view.
  const auto regularFile = [](const QString& path) { return QFileInfo(path).isFile(); };
  // Tested before the URL parsing, because a plain path has no scheme and would be turned away as
  // relative.
  if (trimmed.startsWith(QLatin1Char('/'))) {
    return regularFile(trimmed) ? QUrl::fromLocalFile(trimmed) : QUrl();
  }
  const QUrl url(trimmed, QUrl::StrictMode);
  // An address such as "pic.png" has no base to be resolved against, so it gives an empty URL.
  if (!url.isValid() || url.isRelative()) return {};
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https") && !url.host().isEmpty()) return url;
  if (scheme == QLatin1String("http")) {
    const QString host = url.host().toLower();
    const bool loopback = host == QLatin1String("localhost") || host == QLatin1String("::1") ||
                          host.startsWith(QLatin1String("127."));
    return loopback ? url : QUrl();
  }
  if (scheme == QLatin1String("file") && url.isLocalFile()) {
    return regularFile(url.toLocalFile()) ? url : QUrl();
  }
  // A data URL has no host, and all that follows "data:" is its path, so the media type comes
  // first: "image/png;base64,..." passes.
  if (scheme == QLatin1String("data") && url.path().startsWith(QLatin1String("image/"))) return url;
  return {};
}

std::vector<std::unique_ptr<MarkdownBlock>> parseMarkdown(const QString& markdown,
                                                          const MarkdownInlineStyle& style) {
  // Held in a local because md_parse reads the buffer in place and its callbacks point into it.
  const QByteArray utf8 = markdown.toUtf8();
  Builder builder(style);
  MD_PARSER parser{};
  parser.abi_version = 0;
  // CommonMark with tables, as messages write them.
  parser.flags = MD_DIALECT_COMMONMARK | MD_FLAG_TABLES;
  // Lambdas without captures convert to the C function pointers md4c expects; the builder reaches
  // them through the user data argument.
  parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
    return static_cast<Builder*>(self)->enterBlock(type, detail);
  };
  parser.leave_block = [](MD_BLOCKTYPE type, void*, void* self) {
    return static_cast<Builder*>(self)->leaveBlock(type);
  };
  parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
    return static_cast<Builder*>(self)->enterSpan(type, detail);
  };
  parser.leave_span = [](MD_SPANTYPE type, void*, void* self) {
    return static_cast<Builder*>(self)->leaveSpan(type);
  };
  parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    return static_cast<Builder*>(self)->text(type, text, size);
  };
  // All callbacks run before this returns, so the tree can be taken straight afterwards.
  md_parse(utf8.constData(), static_cast<MD_SIZE>(utf8.size()), &parser, &builder);
  return builder.take();
}

// Converts blocks recursively. Each map has the same basic keys, and its children go under "rows"
// for a table, "items" for a list and "blocks" otherwise, where a leaf gets an empty list.
QVariantList markdownBlocksToVariant(const std::vector<std::unique_ptr<MarkdownBlock>>& blocks) {
  QVariantList out;
  out.reserve(static_cast<qsizetype>(blocks.size()));
  for (const auto& block : blocks) {
    QVariantMap map{
        {QStringLiteral("kind"), kindName(block->kind)}, {QStringLiteral("html"), block->html},
        {QStringLiteral("text"), block->text},           {QStringLiteral("level"), block->level},
        {QStringLiteral("ordered"), block->ordered},     {QStringLiteral("start"), block->start}};
    QVariantList images;
    for (const auto& image : block->images) images.append(imageToVariant(image));
    map.insert(QStringLiteral("images"), images);
    if (block->kind == MarkdownBlock::Kind::table) {
      QVariantList rows;
      for (const auto& row : block->children) {
        QVariantList cells;
        for (const auto& cell : row->children) cells.append(cellToVariant(*cell));
        // Wrapped in a QVariant because appending a list to a list joins their elements: two rows
        // of two cells would become one list of four.
        rows.append(QVariant(cells));
      }
      map.insert(QStringLiteral("columns"), block->columns);
      map.insert(QStringLiteral("headerRows"), block->headerRows);
      map.insert(QStringLiteral("rows"), rows);
    } else if (block->kind == MarkdownBlock::Kind::list) {
      QVariantList items;
      for (const auto& item : block->children) {
        // Wrapped for the same reason. add() guarantees that a list's children are items, so their
        // own children are the content to convert.
        items.append(QVariant(markdownBlocksToVariant(item->children)));
      }
      map.insert(QStringLiteral("items"), items);
    } else {
      map.insert(QStringLiteral("blocks"), markdownBlocksToVariant(block->children));
    }
    out.append(map);
  }
  return out;
}

}  // namespace trevix
