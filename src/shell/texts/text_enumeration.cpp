/*
 * Gives a text key its wording, from its explicit template or else from its name, and fills in
 * parameters unless the key is verbatim.
 */
#include "shell/texts/text_enumeration.h"

#include "quilm/text/string_value.h"
#include "shell/texts/string_templates.h"

namespace trevix {

std::string TextKey::resolve(const StringParams& params) const {
  // Braces in a verbatim text stay as written, even when a parameter has that name.
  if (m_resolution == TextResolution::Verbatim) return templateText();
  return StringTemplates::interpolate(templateText(), params);
}

std::string TextKey::toString() const {
  std::string text(m_enumeration);
  text += '.';
  text += m_name;
  return text;
}

std::string TextKey::templateText() const {
  return m_template.empty() ? textFromName(m_name) : std::string(m_template);
}

std::string textFromName(std::string_view name) {
  std::string words;
  for (const char c : name) {
    // Each ASCII capital starts a new word, so "userID" gives "User i d".
    if (c >= 'A' && c <= 'Z') {
      words += ' ';
      words += static_cast<char>(c - 'A' + 'a');
    } else {
      words += c;
    }
  }
  if (!words.empty() && words[0] >= 'a' && words[0] <= 'z') {
    words[0] = static_cast<char>(words[0] - 'a' + 'A');
  }
  return words;
}

}  // namespace trevix
