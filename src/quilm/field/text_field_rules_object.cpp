/*
 * Passes the QML singleton's caption call straight on to the shared textFieldCaption function.
 */
#include "quilm/field/text_field_rules_object.h"

#include "quilm/field/text_field_rules.h"

namespace trevix {

QString TextFieldRulesObject::caption(const QString& label, const QString& hint) const {
  return textFieldCaption(label, hint);
}

}  // namespace trevix
