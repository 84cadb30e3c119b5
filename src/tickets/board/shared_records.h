#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>

namespace trevix {

// A container of records that copies share: it reads like the container, and an assignment
// replaces the whole. The board's state and each snapshot made of it hold the same lists, so a
// snapshot copies no record.
template <typename Container>
class SharedRecords {
 public:
  SharedRecords() = default;
  SharedRecords(Container items)  // NOLINT(google-explicit-constructor): reads as the container
      : m_items(std::make_shared<const Container>(std::move(items))) {}
  template <typename T>
  SharedRecords(std::initializer_list<T> items) : SharedRecords(Container(items)) {}
  explicit SharedRecords(std::shared_ptr<const Container> items) : m_items(std::move(items)) {}

  const Container& get() const { return m_items ? *m_items : none(); }
  // Leaves the other holders their container.
  void clear() { m_items.reset(); }
  operator const Container&() const { return get(); }  // NOLINT(google-explicit-constructor)

  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  template <typename Key>
  decltype(auto) operator[](const Key& at) const {
    return get().at(at);
  }
  decltype(auto) front() const { return get().front(); }
  template <typename Key>
  auto find(const Key& key) const {
    return get().find(key);
  }
  template <typename Key>
  bool contains(const Key& key) const {
    return get().contains(key);
  }

 private:
  static const Container& none() {
    static const Container nothing;
    return nothing;
  }

  std::shared_ptr<const Container> m_items;
};

}  // namespace trevix
