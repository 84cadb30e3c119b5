/*
 * Presents the chat header to QML as plain strings, flags and maps, and carries out presses on its
 * controls. Inputs and width go through ChatHeaderLayout::decide(), and the getters translate the
 * resulting layout into names, labels and a list of trailing actions at each read, so the layout
 * must be decided again before changed() is emitted. A press comes back to trigger() as the
 * control's key, which either runs a callback, launches work on the chat provider or asks for
 * confirmation. For the last, nothing happens until confirm() brings back the same kind with a
 * yes.
 */
#include "chat/views/chat_header_view.h"

#include "base/async/launch.h"
#include "chat/conversation/chat_provider_impl.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtCore/QVariantMap>

#include <utility>

namespace trevix {

namespace {

// Gives each trailing entry the same seven fields, so QML can read any of them without testing for
// it. `text` and `offline` keep these neutral values except on the sync badge, which overwrites
// them. The key is read as Latin-1, so it must stay plain ASCII.
QVariantMap headerAction(const char* key, int glyph, QString label, bool enabled = true,
                         bool selected = false) {
  return {{QStringLiteral("key"), QString::fromLatin1(key)},
          {QStringLiteral("glyph"), glyph},
          {QStringLiteral("label"), std::move(label)},
          {QStringLiteral("enabled"), enabled},
          {QStringLiteral("selected"), selected},
          {QStringLiteral("text"), QString()},
          {QStringLiteral("offline"), false}};
}

}  // namespace

ChatHeaderView::ChatHeaderView(std::weak_ptr<ChatProviderImpl> chat,
                               std::shared_ptr<const StringResolver> resolver, Actions actions,
                               QObject* parent)
    : QObject(parent),
      m_chat(std::move(chat)),
      m_resolver(std::move(resolver)),
      m_actions(std::move(actions)) {
  // Decides a layout from the default inputs, so the getters have one to read before the first
  // update().
  m_layout = ChatHeaderLayout::decide(m_inputs.place);
}

// Width and theme belong to the view, so the incoming values for them are dropped: with a current
// width of 400, inputs that carry 0 still lay out at 400. They must be copied over before m_inputs
// is replaced. The signal goes out even when nothing differs.
void ChatHeaderView::update(Inputs inputs) {
  inputs.place.width = m_inputs.place.width;
  inputs.darkTheme = m_inputs.darkTheme;
  m_inputs = std::move(inputs);
  m_layout = ChatHeaderLayout::decide(m_inputs.place);
  Q_EMIT changed();
}

void ChatHeaderView::setWidth(double width) {
  // An unchanged width stops here, which spares a new layout and a signal that would make QML read
  // all the bound properties again.
  if (width == m_inputs.place.width) return;
  m_inputs.place.width = width;
  m_layout = ChatHeaderLayout::decide(m_inputs.place);
  Q_EMIT changed();
}

// The layout isn't decided again, because it depends on the place alone and the theme lies outside
// it; only the theme action in trailing() reads differently.
void ChatHeaderView::setDarkTheme(bool dark) {
  if (dark == m_inputs.darkTheme) return;
  m_inputs.darkTheme = dark;
  Q_EMIT changed();
}

QString ChatHeaderView::text(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_resolver));
}

// Both ways back look the same to QML; leadingLabel() and the layout's key tell them apart. The
// pane control leaves the switch for the final return, and with no default case a compiler can
// warn about an enumerator that isn't handled.
QString ChatHeaderView::leading() const {
  switch (m_layout.leading) {
    case ChatHeaderLayout::Leading::sketchBack:
    case ChatHeaderLayout::Leading::back:
      return QStringLiteral("back");
    case ChatHeaderLayout::Leading::projectMark:
      return QStringLiteral("projectMark");
    case ChatHeaderLayout::Leading::leftPaneControl:
      break;
  }
  return QStringLiteral("leftPaneControl");
}

QString ChatHeaderView::leadingLabel() const {
  switch (m_layout.leading) {
    case ChatHeaderLayout::Leading::sketchBack:
      // With a title field the way back leads to the list of sketches, otherwise to the chat.
      return text(localized(m_inputs.place.hasSketchTitleField ? ChatString::backToSketches
                                                               : ChatString::backToChat));
    case ChatHeaderLayout::Leading::back:
      return text(localized(ChatString::backToChat));
    case ChatHeaderLayout::Leading::projectMark:
      return {};
    case ChatHeaderLayout::Leading::leftPaneControl:
      break;
  }
  return text(localized(ChatString::openProjects));
}

// The sketch title has one kind whether it is plain text or editable; titleField() makes that
// distinction.
QString ChatHeaderView::titleKind() const {
  switch (m_layout.title) {
    case ChatHeaderLayout::Title::none:
      return QStringLiteral("none");
    case ChatHeaderLayout::Title::sketchText:
    case ChatHeaderLayout::Title::sketchField:
      return QStringLiteral("sketch");
    case ChatHeaderLayout::Title::previewResource:
      return QStringLiteral("preview");
    case ChatHeaderLayout::Title::ticket:
      return QStringLiteral("ticket");
    case ChatHeaderLayout::Title::project:
      break;
  }
  return QStringLiteral("project");
}

QString ChatHeaderView::title() const {
  switch (m_layout.title) {
    case ChatHeaderLayout::Title::none:
      return {};
    case ChatHeaderLayout::Title::sketchText:
    case ChatHeaderLayout::Title::sketchField:
      return QString::fromStdString(m_inputs.sketchTitle);
    case ChatHeaderLayout::Title::previewResource:
      return QStringLiteral("Trevix Design");
    case ChatHeaderLayout::Title::ticket:
      return QString::fromStdString(m_inputs.ticketLabel);
    case ChatHeaderLayout::Title::project:
      break;
  }
  // An empty project name stands for no project, so the app's name takes its place.
  return m_inputs.projectName.empty() ? text(localized(ChatString::appName))
                                      : QString::fromStdString(m_inputs.projectName);
}

QString ChatHeaderView::subtitle() const {
  if (m_layout.title == ChatHeaderLayout::Title::previewResource) {
    return QString::fromStdString(m_inputs.resourceHostLabel);
  }
  return m_layout.title == ChatHeaderLayout::Title::ticket
             ? QString::fromStdString(m_inputs.ticketTitle)
             : QString();
}

// The order of the blocks is the order on screen, and the list is built anew at each read. The
// keys given here must match those trigger() compares, or a press does nothing.
QVariantList ChatHeaderView::trailing() const {
  QVariantList list;
  if (m_layout.syncBadge != ChatHeaderLayout::SyncBadge::none) {
    const bool offline = m_layout.syncBadge == ChatHeaderLayout::SyncBadge::offline;
    // The badge can be pressed only when offline; while syncing it is just a notice. Its key comes
    // from the layout and replaces the empty one, and `kind` is a field that no other entry has.
    QVariantMap badge = headerAction("", offline ? 0xe2c1 : 0xe627, QString(), offline);
    badge[QStringLiteral("key")] = QString::fromStdString(m_layout.syncKey);
    badge[QStringLiteral("kind")] = QStringLiteral("badge");
    badge[QStringLiteral("text")] = offline ? QStringLiteral("Offline") : QStringLiteral("Syncing");
    badge[QStringLiteral("offline")] = offline;
    list.push_back(badge);
  }
  const ChatHeaderPlace& place = m_inputs.place;
  if (m_layout.saveStatus) {
    // The dereference needs place.saveStatus to hold a value whenever the layout asks for the save
    // status.
    const ChatSaveStatus status = *place.saveStatus;
    // Any status other than saved or saving is shown as failed. Only a failed save enables the
    // entry, the same condition under which trigger() runs the retry.
    list.push_back(headerAction(
        "trevix-code-sketch-save-status",
        status == ChatSaveStatus::saved    ? 0xe2bf
        : status == ChatSaveStatus::saving ? 0xe627
                                           : 0xe2c1,
        text(localized(status == ChatSaveStatus::saved    ? ChatString::allChangesSaved
                       : status == ChatSaveStatus::saving ? ChatString::savingSketch
                                                          : ChatString::saveFailedRetry)),
        status == ChatSaveStatus::failed));
  }
  if (m_layout.archive) {
    const bool archived = m_inputs.showArchivedSketches;
    // The label names the list a press leads to, while `selected` tells which one is showing: in
    // the archive it reads as the current sketches and is selected.
    list.push_back(headerAction(
        "trevix-code-sketches-archive", 0xe149,
        text(localized(archived ? ChatString::currentSketches : ChatString::archivedSketches)),
        true, archived));
  }
  if (m_layout.theme) {
    list.push_back(headerAction(
        "trevix-code-chat-theme", m_inputs.darkTheme ? 0xe518 : 0xe51c,
        text(localized(m_inputs.darkTheme ? ChatString::lightTheme : ChatString::darkTheme))));
  }
  if (m_layout.clear) {
    list.push_back(headerAction("trevix-code-clear-manager-chat", 0xe16c,
                                text(localized(ChatString::clearChat))));
  }
  if (m_layout.projectSettings) {
    list.push_back(headerAction("trevix-code-chat-project-settings", 0xe8b8,
                                text(localized(ChatString::projectSettings))));
  }
  if (m_layout.ticketSettings) {
    // While the ticket's settings are busy the label says so and the entry is disabled; trigger()
    // tests the same flag.
    list.push_back(headerAction(
        "trevix-code-chat-ticket-details", 0xe8b8,
        text(m_layout.ticketSettingsBusy ? localized(TicketProviderChangeString::changing)
                                         : localized(ChatString::ticketSettings)),
        !m_layout.ticketSettingsBusy));
  }
  if (m_layout.resume) {
    list.push_back(headerAction("trevix-code-chat-resume-ticket", 0xe037,
                                text(localized(ChatString::resumeTicket))));
  }
  if (m_layout.cancel) {
    list.push_back(headerAction("trevix-code-chat-cancel-ticket", 0xe5c9,
                                text(localized(ChatString::cancelTicket))));
  }
  if (m_layout.rightPane) {
    // The desktop style changes only the label; the key, and so the action, stays the same.
    list.push_back(
        headerAction("trevix-code-open-right", 0xe5d2,
                     text(localized(m_layout.rightPaneDesktopStyle ? ChatString::showRightPane
                                                                   : ChatString::openProject))));
  }
  return list;
}

void ChatHeaderView::run(const std::function<void()>& action) {
  // Calling an empty std::function throws, so an action that wasn't given is skipped here.
  if (action) action();
}

// Tests that belong to a key are part of its condition, so a press that fails one falls through
// the chain and does nothing, as an unknown key does.
void ChatHeaderView::trigger(const QString& key) {
  const std::string pressed = key.toStdString();
  // The lock keeps the provider alive for the length of this call. Only the retry and the resume
  // need it live; the callbacks in m_actions run either way.
  const auto chat = m_chat.lock();
  const bool live = chat && !chat->isDisposed();
  if (pressed == "trevix-code-open-left") {
    run(m_actions.toggleLeftPane);
  } else if (pressed == "trevix-code-open-right") {
    run(m_actions.toggleRightPane);
  } else if (pressed == "trevix-code-chat-theme") {
    run(m_actions.toggleTheme);
  } else if (pressed == "trevix-code-work-back" || pressed == "trevix-code-ticket-back") {
    run(m_actions.exitTicketSelection);
  } else if (pressed == "trevix-code-resource-back") {
    run(m_actions.closePreviewResource);
  } else if (pressed == "trevix-code-design-editor-back" || pressed == "trevix-code-sketches-back") {
    run(m_actions.leaveSketches);
  } else if (pressed == "trevix-code-sketch-save-status" && m_inputs.place.saveStatus ==
                                                                 ChatSaveStatus::failed) {
    run(m_actions.retrySketchSave);
  } else if (pressed == "trevix-code-sketches-archive") {
    run(m_actions.toggleSketchArchive);
  } else if (pressed == "trevix-code-chat-project-settings") {
    run(m_actions.showProjectSettings);
  } else if (pressed == "trevix-code-chat-ticket-details" && !m_layout.ticketSettingsBusy) {
    run(m_actions.showTicketSettings);
  } else if (pressed == "trevix-code-sync-offline" && live) {
    launch(chat->retrySelectedConversation(), "retry the conversation");
  } else if (pressed == "trevix-code-chat-resume-ticket" && live) {
    launch(chat->resumeActiveJob(), "resume the ticket's work");
  } else if (pressed == "trevix-code-clear-manager-chat" && !m_inputs.projectName.empty()) {
    // Nothing is cleared yet: the kind "clear" has to come back through confirm(). Without a
    // project name the question isn't asked, as its text names the project.
    Q_EMIT confirmationRequested(
        QStringLiteral("clear"), text(localized(ModalString::clearManagerChatTitle)),
        text(localized(ModalString::clearManagerChatBody,
                       {{"projectName", StringValue::string(m_inputs.projectName)}})),
        text(localized(ModalString::clearChat)), text(localized(AppString::cancel)));
  } else if (pressed == "trevix-code-chat-cancel-ticket") {
    Q_EMIT confirmationRequested(
        QStringLiteral("cancel"),
        text(localized(ModalString::cancelTicketTitle,
                       {{"ticketLabel", StringValue::string(m_inputs.ticketLabel)}})),
        text(localized(ModalString::cancelTicketBody)), text(localized(ModalString::cancelWork)),
        text(localized(AppString::cancel)));
  }
}

// The provider is locked and tested afresh, since it may have gone while the question was open.
// The kinds must match those trigger() sends; any other is ignored.
void ChatHeaderView::confirm(const QString& kind, bool confirmed) {
  const auto chat = m_chat.lock();
  if (!confirmed || !chat || chat->isDisposed()) return;
  if (kind == QStringLiteral("clear")) {
    launch(chat->clearSelectedConversation(), "clear the conversation");
  } else if (kind == QStringLiteral("cancel")) {
    launch(chat->cancelActiveJob(), "cancel the ticket's work");
  }
}

}  // namespace trevix
