#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace trevix {

class StringParams;
class StringReference;
class StringResolver;

// A user-visible text as it travels between providers and views: a literal (a name, a path, a
// server message) or a text key with named parameters, resolved when it is shown. Copies share
// one immutable value; there is no value equality (compare resolved texts).
class StringValue {
 public:
  // Neither literal nor reference: resolves to the empty text.
  StringValue();
  static StringValue string(std::string text);
  static StringValue localized(const StringReference& reference);
  static StringValue localized(const StringReference& reference, StringParams params);

  const std::optional<std::string>& literal() const;
  // Null for a literal.
  const StringReference* reference() const;
  const StringParams& params() const;

  // The literal when present (even beside a reference); else the empty text without a
  // reference; else the resolver's text for the reference and parameters.
  std::string resolve(const StringResolver& resolver) const;

 private:
  struct Data;
  explicit StringValue(std::shared_ptr<const Data> data) : m_data(std::move(data)) {}
  std::shared_ptr<const Data> m_data;
};

// One parameter: absent (null), a flag, a number, a text, or a nested text (a value or a bare
// text key) that the application's resolver resolves first.
class StringParam {
 public:
  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, StringValue,
                               const StringReference*>;

  StringParam(std::nullptr_t = nullptr) : m_value(nullptr) {}  // NOLINT: implicit on purpose
  StringParam(bool value) : m_value(value) {}                  // NOLINT
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) StringParam(I value)
      : m_value(static_cast<std::int64_t>(value)) {}                      // NOLINT
  StringParam(double value) : m_value(value) {}                           // NOLINT
  StringParam(std::string value) : m_value(std::move(value)) {}           // NOLINT
  StringParam(std::string_view value) : m_value(std::string(value)) {}    // NOLINT
  StringParam(const char* value) : m_value(std::string(value)) {}         // NOLINT
  StringParam(StringValue value) : m_value(std::move(value)) {}           // NOLINT
  StringParam(const StringReference& reference) : m_value(&reference) {}  // NOLINT

  const Variant& value() const { return m_value; }
  const StringValue* stringValue() const { return std::get_if<StringValue>(&m_value); }
  const StringReference* reference() const {
    const auto* held = std::get_if<const StringReference*>(&m_value);
    return held ? *held : nullptr;
  }

  // The text that fills a placeholder: a text as it is, a whole number in decimal digits, a real
  // in its shortest exact form ("2.0", "0.1"), a flag as "true" or "false", null as "null"; a
  // nested text that was not resolved first shows its literal or its key's name.
  std::string text() const;

 private:
  Variant m_value;
};

// Parameters by name, in insertion order. Setting a name again replaces its value in place.
class StringParams {
 public:
  using Entry = std::pair<std::string, StringParam>;

  StringParams() = default;
  StringParams(std::initializer_list<Entry> entries);

  void set(std::string name, StringParam value);
  const StringParam* find(std::string_view name) const;

  bool empty() const { return m_entries.empty(); }
  std::size_t size() const { return m_entries.size(); }
  std::vector<Entry>::const_iterator begin() const { return m_entries.begin(); }
  std::vector<Entry>::const_iterator end() const { return m_entries.end(); }

 private:
  std::vector<Entry> m_entries;
};

}  // namespace trevix
