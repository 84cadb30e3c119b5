/*
 * Writes elements as JSON text and reads them back within fixed limits. decode checks the envelope
 * first, from size to element list, and gives up at the first mismatch; after that it decodes
 * entry by entry and passes what has an id through bounded.
 */
#include "sketches/editor/design_clipboard.h"

#include "base/field_writer.h"
#include "base/text.h"
#include "base/value.h"
#include "sketches/geometry/sketch_geometry.h"

#include <algorithm>

namespace trevix {

namespace {

constexpr double kClipboardCanvas = sketch_geometry::kCanvasSize;

}  // namespace

std::string DesignClipboard::encode(const std::vector<RivuSketchElement>& elements) {
  Value list = Value::array();
  for (const RivuSketchElement& element : elements) list.push_back(element.toMap());
  Value map = FieldWriter(3)
                  .text("type", std::string(kType))
                  .value("version", kVersion)
                  .value("elements", std::move(list))
                  .take();
  return map.dump();
}

std::optional<std::vector<RivuSketchElement>> DesignClipboard::decode(std::string_view text) {
  if (text.empty() || text.size() > kMaximumTextBytes) return std::nullopt;
  // The last argument turns parse exceptions off, so malformed text yields a discarded value
  // instead of a throw.
  const Value map = Value::parse(text, nullptr, false);
  if (map.is_discarded() || !map.is_object()) return std::nullopt;
  const auto type = map.find("type");
  if (type == map.end() || !type->is_string() || type->get<std::string>() != kType) {
    return std::nullopt;
  }
  // 1.0 counts as 1.
  const auto version = map.find("version");
  if (version == map.end() || !version->is_number() || version->get<double>() != kVersion) {
    return std::nullopt;
  }
  const auto list = map.find("elements");
  if (list == map.end() || !list->is_array()) return std::nullopt;
  std::vector<RivuSketchElement> elements;
  std::size_t objects = 0;
  for (const Value& entry : *list) {
    // Objects are counted, not results: one without an id uses up a place, while an entry that is
    // no object does not.
    if (objects == kMaximumElements) break;
    if (!entry.is_object()) continue;
    ++objects;
    RivuSketchElement element = RivuSketchElement::fromMap(entry);
    if (!element.id.empty()) elements.push_back(bounded(std::move(element)));
  }
  if (elements.empty()) return std::nullopt;
  return elements;
}

RivuSketchElement DesignClipboard::bounded(RivuSketchElement element) {
  element.x = std::clamp(element.x, 0.0, kClipboardCanvas);
  element.y = std::clamp(element.y, 0.0, kClipboardCanvas);
  // Needs x and y already clamped. On a canvas of 1000, an x of 900 cuts a width of 300 to 100.
  element.width = std::clamp(element.width, 0.0, kClipboardCanvas - element.x);
  element.height = std::clamp(element.height, 0.0, kClipboardCanvas - element.y);
  if (element.points.size() > kMaximumPoints) element.points.resize(kMaximumPoints);
  for (RivuSketchPoint& p : element.points) {
    // Points are relative to the element, so the allowed range shifts with its position; at x 900
    // on that canvas it is -900 to 100.
    p.x = std::clamp(p.x, -element.x, kClipboardCanvas - element.x);
    p.y = std::clamp(p.y, -element.y, kClipboardCanvas - element.y);
  }
  if (text::utf16Length(element.text) > kMaximumTextLength) {
    element.text = text::utf16Prefix(element.text, kMaximumTextLength);
  }
  return element;
}

}  // namespace trevix
