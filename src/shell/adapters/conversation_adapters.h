/*
 * Splits the chat provider into three narrow interfaces, each with an adapter that shares the
 * provider. All state stays in the provider, so a selection made through one adapter shows in the
 * others that share it. Where an interface offers changes(), the listener hears whatever the
 * provider announces and must read the values again to learn what moved.
 */
#pragma once

// The conversations as the ticket board, the sketches and a preview instance see them. Each
// adapter forwards to the chat provider; none owns anything or is disposed. Runs on the engine's
// event loop.

#include "base/async/listenable.h"
#include "models/rivu_sketch.h"
#include "shell/features/chat_provider.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <string>

namespace trevix {

class TicketConversationAccess {
 public:
  virtual ~TicketConversationAccess() = default;
  // Selects the selected project's own conversation.
  virtual QCoro::Task<void> openMainConversation() = 0;
  // The reference keeps nothing alive: whoever listens must make sure the source outlives its use.
  virtual Listenable& changes() const = 0;
  // The chat's selected project and conversation.
  virtual std::string selectedProjectId() const = 0;
  virtual std::string selectedConversationId() const = 0;
};

class TicketConversationAdapter final : public TicketConversationAccess {
 public:
  explicit TicketConversationAdapter(std::shared_ptr<ChatProvider> chat)
      : m_chat(std::move(chat)) {}

  QCoro::Task<void> openMainConversation() override;
  Listenable& changes() const override { return *m_chat; }
  std::string selectedProjectId() const override { return m_chat->selectedProjectId(); }
  std::string selectedConversationId() const override { return m_chat->selectedConversationId(); }

 private:
  std::shared_ptr<ChatProvider> m_chat;
};

// Unlike the other two interfaces, this one has no change source: the selection can be read here
// but not listened to.
class SketchConversationAccess {
 public:
  virtual ~SketchConversationAccess() = default;
  virtual QCoro::Task<void> selectGallery() = 0;
  virtual QCoro::Task<void> selectSketch(RivuSketch sketch) = 0;
  virtual QCoro::Task<void> selectConversation(std::string conversationId) = 0;
  virtual bool isSketchConversation(std::string conversationId) const = 0;
  virtual std::string defaultConversationId(std::string projectId) const = 0;
  virtual std::string selectedConversationId() const = 0;
};

class SketchConversationAdapter final : public SketchConversationAccess {
 public:
  explicit SketchConversationAdapter(std::shared_ptr<ChatProvider> chat)
      : m_chat(std::move(chat)) {}

  // The forwarders here return the provider's task without being coroutines themselves, so no
  // frame of theirs refers to the adapter while the task runs.
  QCoro::Task<void> selectGallery() override { return m_chat->selectSketchGalleryConversation(); }
  QCoro::Task<void> selectSketch(RivuSketch sketch) override {
    return m_chat->selectSketchConversation(std::move(sketch));
  }
  QCoro::Task<void> selectConversation(std::string conversationId) override {
    // The flag is fixed to the same value as in openMainConversation, so callers of this interface
    // cannot choose it.
    return m_chat->selectConversation(std::move(conversationId), false);
  }
  bool isSketchConversation(std::string conversationId) const override {
    return m_chat->isSketchConversation(std::move(conversationId));
  }
  std::string defaultConversationId(std::string projectId) const override {
    // The same lookup as in openMainConversation, so a project's default conversation here is the
    // one the ticket board opens.
    return m_chat->projectConversationId(std::move(projectId));
  }
  std::string selectedConversationId() const override { return m_chat->selectedConversationId(); }

 private:
  std::shared_ptr<ChatProvider> m_chat;
};

// Readings and a change source only: a preview can follow the chat's state, but has no call here
// to select a conversation.
class PreviewConversationSource {
 public:
  virtual ~PreviewConversationSource() = default;
  virtual bool isSynchronizing() const = 0;
  virtual std::string selectedConversationId() const = 0;
  // Handed over rather than thrown. Test it for null before rethrowing, since rethrowing a null
  // pointer is undefined.
  virtual std::exception_ptr conversationLoadError() const = 0;
  virtual Listenable& changes() const = 0;
};

class PreviewConversationAdapter final : public PreviewConversationSource {
 public:
  explicit PreviewConversationAdapter(std::shared_ptr<ChatProvider> chat)
      : m_chat(std::move(chat)) {}

  bool isSynchronizing() const override { return m_chat->isSynchronizing(); }
  std::string selectedConversationId() const override { return m_chat->selectedConversationId(); }
  std::exception_ptr conversationLoadError() const override {
    return m_chat->conversationLoadError();
  }
  Listenable& changes() const override { return *m_chat; }

 private:
  std::shared_ptr<ChatProvider> m_chat;
};

}  // namespace trevix
