/*
 * Reads the model options of a catalogue and their service tiers, writes them back and finds an
 * option by name. RivuModelOption::fromMap hands its reader to two helpers, which accept older
 * effort entries and leave out tiers without an id. toMap writes the newer form only, so a
 * catalogue that is read and saved comes out with efforts as plain texts.
 */
#include "models/rivu_model_option.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"

namespace trevix {
namespace {

std::string normalized(std::string_view s) {
  return text::toLower(text::trim(s));
}

// Older catalogues list efforts as maps with a "reasoningEffort" entry.
std::vector<std::string> readReasoningEfforts(const FieldReader& r) {
  const char* key = "supportedReasoningEfforts";
  const Value& list = r.value(key);
  std::vector<std::string> efforts;
  // A null list means no efforts, while any other value that is not a list is an error.
  if (list.is_null()) return efforts;
  if (!list.is_array()) r.fail("list", key);
  const ValuePath listPath = r.path().child(key);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A pointer avoids copying the entry and lets a map be replaced by its inner value. For
    // ["low", {"reasoningEffort": "high"}, {}, null] the result is "low" and "high": the empty map
    // becomes the null value and is skipped like the null itself.
    const Value* element = &list[i];
    if (element->is_object()) {
      const auto it = element->find("reasoningEffort");
      element = it != element->end() ? &*it : &fields::nullValue();
    }
    if (element->is_null()) continue;
    // The path carries the position in the source list, which can be ahead of the size of efforts
    // once entries have been skipped.
    if (!element->is_string()) throw RecordDecodeError("text", listPath.index(i));
    efforts.push_back(element->get<std::string>());
  }
  return efforts;
}

std::vector<RivuModelServiceTier> readServiceTiers(const FieldReader& r) {
  std::vector<RivuModelServiceTier> tiers;
  // The loop keeps the decoded list alive and is its sole owner, so the tiers can be moved out of
  // it.
  for (auto& tier : r.recordList<RivuModelServiceTier>("serviceTiers")) {
    if (!tier.id.empty()) tiers.push_back(std::move(tier));
  }
  return tiers;
}

}  // namespace

RivuModelServiceTier RivuModelServiceTier::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuModelServiceTier{
      .id = r.text("id"),
      .name = r.text("name"),
      .description = r.text("description"),
  };
}

Value RivuModelServiceTier::toMap() const {
  return FieldWriter(3).text("id", id).text("name", name).text("description", description).take();
}

RivuModelOption RivuModelOption::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The id is read under "id" or "model", but toMap writes it as "id" only.
  return RivuModelOption{
      .id = r.text({"id", "model"}),
      .displayName = r.text("displayName"),
      .description = r.text("description"),
      .supportedReasoningEfforts = readReasoningEfforts(r),
      .defaultReasoningEffort = r.text("defaultReasoningEffort", "medium"),
      .isDefault = r.flag("isDefault"),
      .aliases = r.optionalTextList("aliases"),
      .defaultServiceTier = r.optionalText("defaultServiceTier"),
      .serviceTiers = readServiceTiers(r),
  };
}

Value RivuModelOption::toMap() const {
  return FieldWriter(9)
      .text("id", id)
      .text("displayName", displayName)
      .text("description", description)
      .textList("supportedReasoningEfforts", supportedReasoningEfforts)
      .text("defaultReasoningEffort", defaultReasoningEffort)
      .flag("isDefault", isDefault)
      .textList("aliases", aliases.value_or(std::vector<std::string>{}))
      .optionalText("defaultServiceTier", defaultServiceTier)
      .recordList("serviceTiers", serviceTiers)
      .take();
}

// Both sides are normalized on each call, so the stored id and aliases keep their spelling: " Fast
// " matches the alias "fast". Only whole names match, not prefixes.
bool RivuModelOption::matches(std::string_view model) const {
  const std::string wanted = normalized(model);
  if (wanted == normalized(id)) return true;
  for (const auto& alias : aliases.value_or(std::vector<std::string>{})) {
    if (wanted == normalized(alias)) return true;
  }
  return false;
}

}  // namespace trevix
