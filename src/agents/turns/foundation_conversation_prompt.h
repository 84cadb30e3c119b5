#pragma once

#include "models/rivu_attachment.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct AgentImageSourcePolicy;
struct RivuProjectConversationMessage;
struct RivuProjectConversationTurnLease;

// Every text a conversation turn hands to the coding agent: developer instructions, the
// merged-turn prompt and its sections, the hand-off summary, a message with its attachment
// manifest, and the turn's image inputs. Pure functions over the lease: no state, no input or
// output, no time. Each section has its own budget, counted in UTF-16 units; older or larger
// material is named as omitted and left to the agent's inspection tools.
//
// `storageHost` is the host of the storage download address: a Markdown link to "https://" on it
// is a storage attachment link. An empty host recognises no links.
struct FoundationConversationPrompt {
  static constexpr std::size_t kHistoryBudget = 24'000;
  static constexpr std::size_t kHistoryMessageLimit = 3'000;
  static constexpr std::size_t kTicketReferenceBudget = 12'000;
  static constexpr std::size_t kHandoffLimit = 2'000;
  static constexpr std::size_t kPreviewSetupIssueLimit = 3'000;
  static constexpr std::size_t kTicketTitleLimit = 160;
  static constexpr std::size_t kScopedTicketDescriptionLimit = 3'000;
  static constexpr std::size_t kTicketDescriptionLimit = 480;

  // One storage attachment link found in a body: its label and its address.
  struct AttachmentLink {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string label;
    std::string address;
  };

  static std::string developerInstructions(bool isGallery, bool isSketch);
  static std::string mergedTurn(const RivuProjectConversationTurnLease& lease, bool freshThread,
                                std::string_view storageHost);
  static std::string handoff(const std::optional<std::string>& text);
  static std::string bounded(const std::optional<std::string>& text, std::size_t limit);
  static std::string messageText(const std::vector<RivuAttachment>& attachments,
                                 std::string_view body);

  // The images to attach: prepared files the policy admits, else transfer locators that are
  // https addresses on the storage download host, else the body's image links on that host.
  // Anything the policy refuses is left out (the manifest still lists the attachment), so no
  // source listed here is refused by an agent client later.
  static std::vector<std::string> imageSources(
      std::string_view body, const std::vector<RivuAttachment>& attachments,
      const std::map<std::string, std::string>& attachmentPaths,
      const AgentImageSourcePolicy& policy);
  static std::vector<std::string> imageUrls(std::string_view body, std::string_view storageHost);
  static std::vector<AttachmentLink> attachmentLinks(std::string_view body,
                                                     std::string_view storageHost);
  static bool isImageAttachmentMatch(const AttachmentLink& link);
  static std::string withoutImageAttachmentLinks(std::string_view body,
                                                 std::string_view storageHost);

  static std::string attachmentAccessInstructions(const RivuProjectConversationTurnLease& lease);
  static std::string acceptedContext(const RivuProjectConversationTurnLease& lease,
                                     bool freshThread, std::string_view storageHost);
  // Negative, zero or positive, as `a` comes before, with or after `b` in the context.
  static int compareContextMessages(const RivuProjectConversationMessage& a,
                                    const RivuProjectConversationMessage& b);
  static std::vector<RivuProjectConversationMessage> orderedHistory(
      const std::vector<RivuProjectConversationMessage>& messages);
  static std::string ticketContext(const RivuProjectConversationTurnLease& lease);
};

}  // namespace trevix
