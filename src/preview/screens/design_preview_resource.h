#pragma once

// The design preview resource: the maker's hosted design reference page, which the chat can show
// on the preview stage in place of its conversation, in the theme the chat is in.

#include "shell/features/preview_resource_provider.h"

#include <string>

namespace trevix {

class DesignPreviewResource final : public PreviewResource {
 public:
  static constexpr const char* kAddress = "https://design.trevix.app/rivu/";

  explicit DesignPreviewResource(std::string address = kAddress) : m_address(std::move(address)) {}

  const std::string& address() const { return m_address; }
  // The address's host, or the whole address when it does not parse.
  std::string hostLabel() const override;

  // The page for one theme: the address with "trevixTheme" and "trevixThemeRevision" set; empty
  // for an empty address.
  static std::string themedAddress(const std::string& address, bool dark);
  // The stage's identity and the preview's key for that page: a dragged phone stays per address,
  // and so per theme.
  static std::string previewKey(const std::string& themedAddress);

 private:
  std::string m_address;
};

}  // namespace trevix
