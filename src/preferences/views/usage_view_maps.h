#pragma once

// The usage rules' results as the QML views read them: maps and lists whose texts are text
// values (QVariant holding a StringValue) that the views resolve where they stand, and whose
// times are milliseconds since the epoch.

#include "preferences/usage/usage_button_rules.h"
#include "preferences/usage/usage_modal_rules.h"
#include "preferences/usage/usage_ticket_footer_rules.h"

#include <QtCore/QVariant>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

namespace trevix {

class StringValue;

struct UsageViewMaps {
  static QVariant text(const UsageText& text);
  static QVariant text(const StringValue& value);
  static QVariantMap capacityTexts(const UsageCapacityText& texts);
  static QVariantMap backendLines(const UsageBackendLines& lines);
  static QVariantMap button(const UsageButtonState& state);
  static QVariantMap modal(const UsageModalContent& content);
  static QVariantMap footer(const UsageTicketFooterContent& content);
};

}  // namespace trevix
