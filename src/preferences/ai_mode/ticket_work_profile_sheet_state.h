#pragma once

// What the ticket work profile sheet keeps while it is open: the backend it shows, fixed on its
// first read so that the provider rebuilding the sheet does not move the user's choice; the view
// (the AI mode ladder or the three ticket tiers); and the reasoning being dragged on a stop or
// tier card, not saved yet.

#include <map>
#include <optional>
#include <string>

namespace trevix {

enum class TicketWorkProfileView { aiMode, ticketComplexity };

class TicketWorkProfileSheetState {
 public:
  // The shown backend, normalised: `initial` on the first read, the chosen one after.
  std::string backend(const std::string& initial);
  TicketWorkProfileView view();
  // A backend chosen in the provider row: its previews go.
  void selectBackend(const std::string& backend);
  void selectView(TicketWorkProfileView view);
  void preview(const std::string& key, std::string reasoning);
  std::optional<std::string> previewOf(const std::string& key) const;
  // An assignment was chosen for the key: its preview goes.
  void chosen(const std::string& key);

 private:
  std::optional<std::string> m_backend;
  std::optional<TicketWorkProfileView> m_view;
  std::map<std::string, std::string> m_previews;
};

}  // namespace trevix
