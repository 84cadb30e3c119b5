/*
 * Keeps the picker's query and set, and derives its grid from the width alone: tileSide shares out
 * the room among the count from columns.
 */
#include "projects/appearance/project_icon_picker_provider.h"

#include <algorithm>
#include <cmath>

namespace trevix {

void ProjectIconPickerProviderImpl::search(std::string query) {
  m_query = std::move(query);
  notifyListeners();
}

void ProjectIconPickerProviderImpl::selectSet(std::string set) {
  m_set = std::move(set);
  notifyListeners();
}

int ProjectIconPickerProviderImpl::columns(double width) {
  const double inner = std::max(0.0, width - 2 * kMargin);
  // Rounding up keeps tiles within kTileMax: width 400 leaves 376 inside, 383 / 79 is 4.8, so 5
  // columns of 69.6.
  return std::max(1, static_cast<int>(std::ceil((inner + kSpacing) / (kTileMax + kSpacing))));
}

double ProjectIconPickerProviderImpl::tileSide(double width) {
  const int count = columns(width);
  const double inner = std::max(0.0, width - 2 * kMargin);
  return std::min(kTileMax, (inner - kSpacing * (count - 1)) / count);
}

}  // namespace trevix
