#pragma once

#include "quilm/text/string_reference.h"

#include <span>
#include <string>
#include <string_view>

namespace trevix {

// How a text key fills its template: with its parameters, or not at all.
enum class TextResolution { Interpolated, Verbatim };

// One value of a text enumeration. Values live in the constant tables of user_texts.cpp.
class TextKey final : public StringReference {
 public:
  // `templateText` empty: the template is derived from `name`.
  constexpr TextKey(std::string_view enumeration, std::string_view name,
                    std::string_view templateText, TextResolution resolution)
      : m_enumeration(enumeration),
        m_name(name),
        m_template(templateText),
        m_resolution(resolution) {}

  std::string resolve(const StringParams& params) const override;
  std::string toString() const override;

  std::string_view name() const { return m_name; }
  std::string templateText() const;

 private:
  std::string_view m_enumeration;
  std::string_view m_name;
  std::string_view m_template;
  TextResolution m_resolution;
};

struct TextEnumeration {
  std::string_view name;
  std::span<const TextKey> values;
};

// The words of a value's name: "returnToProjectChat" gives "Return to project chat".
std::string textFromName(std::string_view name);

}  // namespace trevix
