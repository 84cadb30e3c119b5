#pragma once

// The chat header for QML: the leading control, the title and the trailing actions that the
// header rules allow at the header's width and place, with their resolved labels, and the
// actions they run. Clearing Main Chat and cancelling ticket work ask for confirmation first.
//
// Lifetime: owned by the chat page view (QObject parent); it holds the chat provider weakly and
// its callbacks do nothing once the provider is gone or disposed. Runs on the GUI thread.

#include "chat/header/chat_header_rules.h"

#include <QtCore/QObject>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChatProviderImpl;
class StringResolver;
class StringValue;

class ChatHeaderView final : public QObject {
  Q_OBJECT
  Q_PROPERTY(double width READ width WRITE setWidth NOTIFY changed)
  // The window's theme is dark: the view binds it to its palette, so the theme control always
  // names the other theme.
  Q_PROPERTY(bool darkTheme READ darkTheme WRITE setDarkTheme NOTIFY changed)
  Q_PROPERTY(double barHeight READ barHeight CONSTANT)
  Q_PROPERTY(bool desktop READ desktop NOTIFY changed)
  Q_PROPERTY(bool compact READ compact NOTIFY changed)
  Q_PROPERTY(double trailingGap READ trailingGap NOTIFY changed)
  Q_PROPERTY(bool leadingPaneControl READ leadingPaneControl NOTIFY changed)
  Q_PROPERTY(QString leading READ leading NOTIFY changed)
  Q_PROPERTY(QString leadingKey READ leadingKey NOTIFY changed)
  Q_PROPERTY(QString leadingLabel READ leadingLabel NOTIFY changed)
  Q_PROPERTY(bool leadingGap READ leadingGap NOTIFY changed)
  Q_PROPERTY(bool trailingProjectMark READ trailingProjectMark NOTIFY changed)
  Q_PROPERTY(QUrl projectMarkView READ projectMarkView CONSTANT)
  Q_PROPERTY(QVariantMap projectMark READ projectMark NOTIFY changed)
  Q_PROPERTY(QString titleKind READ titleKind NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QVariantList trailing READ trailing NOTIFY changed)
  // The title is the sketch editor's title field.
  Q_PROPERTY(bool titleField READ titleField NOTIFY changed)

 public:
  // What the header runs; an absent action does nothing.
  struct Actions {
    std::function<void()> toggleLeftPane{};
    std::function<void()> toggleRightPane{};
    std::function<void()> toggleTheme{};
    std::function<void()> exitTicketSelection{};
    std::function<void()> closePreviewResource{};
    std::function<void()> showProjectSettings{};
    std::function<void()> showTicketSettings{};
    // The Sketches area's way back, the retry of a failed sketch save and the archive toggle.
    std::function<void()> leaveSketches{};
    std::function<void()> retrySketchSave{};
    std::function<void()> toggleSketchArchive{};
  };
  // The place and its texts for one build.
  struct Inputs {
    ChatHeaderPlace place{};
    std::string projectName{};  // empty without a project
    std::string ticketLabel{};
    std::string ticketTitle{};
    std::string sketchTitle{};
    // The open preview resource's host, under its title.
    std::string resourceHostLabel{};
    // The gallery shows the archive (the archive toggle is selected).
    bool showArchivedSketches = false;
    // Kept from the view's own setting across updates, as the width is.
    bool darkTheme = false;
    // The project's mark as the projects feature draws it (empty: the placeholder).
    QVariantMap projectMark{};
  };

  ChatHeaderView(std::weak_ptr<ChatProviderImpl> chat,
                 std::shared_ptr<const StringResolver> resolver, Actions actions,
                 QObject* parent = nullptr);
  // The component that draws the mark (the projects feature's, with a `look` property); none
  // draws a plain tile.
  void setProjectMarkView(QUrl view) { m_projectMarkView = std::move(view); }

  void update(Inputs inputs);
  double width() const { return m_inputs.place.width; }
  static double barHeight() { return ChatHeaderLayout::kHeight; }
  void setWidth(double width);
  bool darkTheme() const { return m_inputs.darkTheme; }
  void setDarkTheme(bool dark);
  const ChatHeaderLayout& layout() const { return m_layout; }

  bool desktop() const { return m_inputs.place.desktopLayout; }
  bool compact() const { return m_layout.compact; }
  double trailingGap() const { return m_layout.trailingGap; }
  bool leadingPaneControl() const { return m_layout.leadingPaneControl; }
  QString leading() const;
  QString leadingKey() const { return QString::fromStdString(m_layout.leadingKey); }
  QString leadingLabel() const;
  bool leadingGap() const { return m_layout.leadingGap; }
  bool trailingProjectMark() const { return m_layout.trailingProjectMark; }
  QUrl projectMarkView() const { return m_projectMarkView; }
  QVariantMap projectMark() const { return m_inputs.projectMark; }
  QString titleKind() const;
  QString title() const;
  QString subtitle() const;
  bool titleField() const { return m_layout.title == ChatHeaderLayout::Title::sketchField; }
  // {key, glyph, label, enabled, selected, text, offline} of each trailing action, in order.
  QVariantList trailing() const;

  // The control with this key was pressed (leading controls included).
  Q_INVOKABLE void trigger(const QString& key);
  // The answer to confirmationRequested.
  Q_INVOKABLE void confirm(const QString& kind, bool confirmed);

 Q_SIGNALS:
  void changed();
  // A destructive action asks first: kind "clear" or "cancel".
  void confirmationRequested(const QString& kind, const QString& title, const QString& body,
                             const QString& confirmLabel, const QString& cancelLabel);

 private:
  QString text(const StringValue& value) const;
  static void run(const std::function<void()>& action);

  std::weak_ptr<ChatProviderImpl> m_chat;
  std::shared_ptr<const StringResolver> m_resolver;
  Actions m_actions;
  Inputs m_inputs;
  ChatHeaderLayout m_layout;
  QUrl m_projectMarkView;
};

}  // namespace trevix
