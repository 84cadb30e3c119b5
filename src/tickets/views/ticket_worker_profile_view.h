#pragma once

// A ticket's worker profile as another feature shows it in the ticket's settings: its view (a
// component) and, for a backend (none when the ticket has none) and a tier, what the view shows.

#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <functional>
#include <optional>
#include <string>

namespace trevix {

struct TicketWorkerProfileView {
  QUrl view;
  std::function<QVariantMap(const std::optional<std::string>& backend, const std::string& tier)>
      describe;
};

}  // namespace trevix
