/*
 * Picks a bubble's text by testing author, output kind and notification kind in that order, so a
 * user's message returns before any failure text can replace it.
 */
#include "chat/messages/message_body_text.h"

#include "gateway/core/rivu_failures.h"
#include "quilm/text/string_resolver.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

namespace trevix {

std::string MessageBodyText::resolve(const RivuMessage& message, const StringResolver& resolver) {
  if (message.author == RivuMessageAuthor::user) return message.body;
  const auto failure = [&] {
    return localized(ActionableErrorText::reference(
                         RivuFailures::fromCode(message.failureCode.value_or(""))))
        .resolve(resolver);
  };
  if (message.agentOutputKind == "actionOutcome") return failure();
  if (message.notificationKind != "ticketLifecycle") return message.body;
  // Without a newline find gives npos, and substr then takes the whole body.
  const std::string firstLine = message.body.substr(0, message.body.find('\n'));
  const std::string lifecycle = message.lifecycleKind.value_or("");
  if (lifecycle == "errors" || lifecycle == "blocked") return firstLine + "\n" + failure();
  if (lifecycle == "providerPaused" || lifecycle == "sourcePaused") return message.body;
  // Any lifecycle not named above loses all but its first line.
  return firstLine;
}

}  // namespace trevix
