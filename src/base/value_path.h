#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trevix {

// Where a value sits inside the value being decoded: "run.checkpoints[2].branch". Paths live on
// the stack of the decoders, each pointing at its parent, and are only rendered into text when a
// decode fails. A child must not outlive its parent.
class ValuePath {
 public:
  explicit ValuePath(std::string_view root) : m_name(root) {}

  ValuePath child(std::string_view key) const { return ValuePath(this, key, kNoIndex); }
  ValuePath index(std::size_t i) const { return ValuePath(this, {}, i); }

  std::string toString() const;

 private:
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
  ValuePath(const ValuePath* parent, std::string_view name, std::size_t index)
      : m_parent(parent), m_name(name), m_index(index) {}

  const ValuePath* m_parent = nullptr;
  std::string_view m_name;
  std::size_t m_index = kNoIndex;
};

}  // namespace trevix
