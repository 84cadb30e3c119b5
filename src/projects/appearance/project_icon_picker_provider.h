#pragma once

// The icon picker's state: the search query and the icon set shown ("all", "material",
// "cupertino"), and the picker's layout numbers. One per opening of the picker, which starts
// afresh each time.
//
// Lifetime: owned by the picker's view for one opening. Runs on the engine's event loop.

#include "base/async/listenable.h"

#include <string>

namespace trevix {

class ProjectIconPickerProvider : public Listenable {
 public:
  virtual const std::string& query() const = 0;
  virtual const std::string& set() const = 0;
  virtual void search(std::string query) = 0;
  virtual void selectSet(std::string set) = 0;
};

class ProjectIconPickerProviderImpl final : public ProjectIconPickerProvider {
 public:
  static constexpr double kTileMax = 72;
  static constexpr double kSpacing = 7;
  static constexpr double kMargin = 12;
  static constexpr double kTileRadius = 18;
  static constexpr double kGlyphSize = 27;
  // The body leaves this much of the window's height free.
  static constexpr double kHeightReserve = 48;

  ProjectIconPickerProviderImpl() = default;

  const std::string& query() const override { return m_query; }
  const std::string& set() const override { return m_set; }
  // Notifies also when the query is unchanged.
  void search(std::string query) override;
  void selectSet(std::string set) override;

  // Columns and tile side for a grid `width` wide: square tiles of at most kTileMax, kSpacing
  // apart, inside a margin of kMargin.
  static int columns(double width);
  static double tileSide(double width);

 private:
  std::string m_query;
  std::string m_set = "all";
};

}  // namespace trevix
