#pragma once

namespace trevix {

// Whether the window is narrow enough for the mobile layout. Made anew for every layout pass with
// that pass's width; an instance never changes and never notifies.
class AppProvider {
 public:
  virtual ~AppProvider() = default;
  virtual bool mobile() const = 0;
};

class AppProviderImpl final : public AppProvider {
 public:
  // Logical pixels below which the workspace uses the mobile layout.
  static constexpr double kMobileWidthLimit = 760;

  explicit AppProviderImpl(double availableWidth) : m_availableWidth(availableWidth) {}

  bool mobile() const override { return m_availableWidth < kMobileWidthLimit; }

 private:
  double m_availableWidth;
};

}  // namespace trevix
