/*
 * Implements deferred texts and the named parameters that fill them. A StringValue points to
 * shared constant data and hands its key and parameters to a resolver only when asked for text.
 * StringParam turns its held alternative into placeholder text without any resolver, and
 * StringParams keeps the entries in a small ordered list searched from the front.
 */
#include "quilm/text/string_value.h"

#include "quilm/text/string_reference.h"
#include "quilm/text/string_resolver.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace trevix {

// Parameters can themselves hold a StringValue, so the data sits behind a pointer to break the
// cycle between the types.
struct StringValue::Data {
  std::optional<std::string> literal;
  const StringReference* reference = nullptr;
  StringParams params;
};

StringValue::StringValue() : m_data(std::make_shared<const Data>()) {}

StringValue StringValue::string(std::string text) {
  return StringValue(std::make_shared<const Data>(Data{std::move(text), nullptr, {}}));
}

StringValue StringValue::localized(const StringReference& reference) {
  return localized(reference, {});
}

StringValue StringValue::localized(const StringReference& reference, StringParams params) {
  // Only the address of the key is stored, so the key must outlive this value and all its copies.
  return StringValue(
      std::make_shared<const Data>(Data{std::nullopt, &reference, std::move(params)}));
}

const std::optional<std::string>& StringValue::literal() const {
  return m_data->literal;
}

const StringReference* StringValue::reference() const {
  return m_data->reference;
}

const StringParams& StringValue::params() const {
  return m_data->params;
}

std::string StringValue::resolve(const StringResolver& resolver) const {
  if (m_data->literal) return *m_data->literal;
  if (!m_data->reference) return {};
  return resolver.resolve(*m_data->reference, m_data->params);
}

namespace {

std::string realText(double value) {
  // Handled before the conversion, whose "nan" and "inf" contain neither a point nor an "e" and
  // would gain ".0" below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  // Without a precision this writes the shortest digits that read back as the same double: 0.1
  // gives "0.1" and 2.0 gives "2". It adds no terminating zero, so the string is cut at
  // written.ptr.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, written.ptr);
  // A real always reads as one, so 2.0 does not pass for the whole number 2.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string StringParam::text() const {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool value) const { return value ? "true" : "false"; }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(double value) const { return realText(value); }
    std::string operator()(const std::string& value) const { return value; }
    std::string operator()(const StringValue& value) const {
      if (value.literal()) return *value.literal();
      // A default-made value has neither part and fills its placeholder with nothing.
      return value.reference() ? value.reference()->toString() : std::string();
    }
    std::string operator()(const StringReference* reference) const { return reference->toString(); }
  };
  return std::visit(Visitor{}, m_value);
}

StringParams::StringParams(std::initializer_list<Entry> entries) {
  // Going through set makes a repeated name keep its first place with its last value: a=1, b=2,
  // a=3 becomes a=3, b=2.
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

void StringParams::set(std::string name, StringParam value) {
  const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&name](const Entry& entry) { return entry.first == name; });
  if (it != m_entries.end()) {
    it->second = std::move(value);
  } else {
    m_entries.emplace_back(std::move(name), std::move(value));
  }
}

const StringParam* StringParams::find(std::string_view name) const {
  const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [name](const Entry& entry) { return entry.first == name; });
  // The pointer leads into the vector, so adding another name may invalidate it.
  return it == m_entries.end() ? nullptr : &it->second;
}

}  // namespace trevix
