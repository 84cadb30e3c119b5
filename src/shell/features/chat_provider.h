#pragma once

// The conversations of one workspace as the chat feature keeps them: the selected conversation,
// its messages and its loading state. The feature bindings own it and dispose it with the
// workspace; runs on the engine's event loop. Tasks it hands out do not keep it alive.

#include "base/async/listenable.h"
#include "base/value_fwd.h"
#include "models/rivu_conversation.h"
#include "models/rivu_message.h"
#include "models/rivu_sketch.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatProvider : public Listenable {
 public:
  virtual QCoro::Task<void> bindProject(std::string projectId) = 0;
  virtual void warmFromCache(const Value& cache, std::string projectId) = 0;

  virtual QCoro::Task<void> selectConversation(std::string conversationId, bool force) = 0;
  virtual QCoro::Task<void> selectSketchGalleryConversation() = 0;
  virtual QCoro::Task<void> selectSketchConversation(RivuSketch sketch) = 0;
  virtual bool isSketchConversation(std::string conversationId) const = 0;
  // The id of a project's own conversation.
  virtual std::string projectConversationId(std::string projectId) const = 0;

  // The chat state: the project it follows, the selected conversation and its messages.
  virtual std::string selectedProjectId() const = 0;
  virtual std::string selectedConversationId() const = 0;
  virtual std::optional<RivuConversation> selectedConversation() const = 0;
  virtual std::vector<RivuMessage> messages() const = 0;
  virtual bool isSynchronizing() const = 0;
  virtual std::exception_ptr conversationLoadError() const = 0;

  virtual void dispose() = 0;
};

}  // namespace trevix
