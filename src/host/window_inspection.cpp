#include "window_inspection.h"

#include "base/crypto.h"
#include "shell/inspection/inspection_extensions.h"

#include <QtCore/QBuffer>
#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <optional>
#include <string>
#include <utility>

namespace trevix {
namespace {

// The item's "text" property, when it has one a string can hold.
std::optional<std::string> shownText(const QQuickItem* item) {
  const QVariant text = item->property("text");
  if (!text.isValid() || !text.canConvert<QString>()) return std::nullopt;
  return text.toString().toStdString();
}

// Shown means effectively visible and not fully transparent along the way to the root.
bool isShown(const QQuickItem* item) {
  if (!item->isVisible()) return false;
  for (const QQuickItem* at = item; at; at = at->parentItem()) {
    if (at->opacity() <= 0.0) return false;
  }
  return true;
}

// The part of the item its clipping ancestors (scroll views, sheets) leave on screen, in window
// coordinates: where a press can reach it.
QRectF reachableRect(const QQuickItem* item) {
  QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  for (const QQuickItem* at = item->parentItem(); at; at = at->parentItem()) {
    if (at->clip()) rect &= at->mapRectToScene(QRectF(0, 0, at->width(), at->height()));
  }
  return rect;
}

Value describeItem(const QQuickItem* item) {
  const QRectF bounds = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  const QRectF reachable = reachableRect(item);
  Value entry{{"objectName", item->objectName().toStdString()},
              {"x", bounds.x()},
              {"y", bounds.y()},
              {"width", bounds.width()},
              {"height", bounds.height()},
              {"reachable", Value{{"x", reachable.x()},
                                  {"y", reachable.y()},
                                  {"width", reachable.width()},
                                  {"height", reachable.height()}}},
              {"visible", isShown(item) && !reachable.isEmpty()},
              {"enabled", item->isEnabled()}};
  if (std::optional<std::string> text = shownText(item)) entry["text"] = std::move(*text);
  return entry;
}

// What a "find" asks for: an exact objectName, an objectName prefix, or a shown text (the items of
// dialogs that are not ours carry no objectName).
struct Wanted {
  enum class By { Name, Prefix, Text } by;
  std::string value;

  bool matches(const QQuickItem* item) const {
    if (by == By::Text) return shownText(item) == value;
    const std::string own = item->objectName().toStdString();
    return !own.empty() && (by == By::Prefix ? own.starts_with(value) : own == value);
  }
};

void collect(const QQuickItem* item, const Wanted& wanted, Value& items) {
  if (wanted.matches(item)) items.push_back(describeItem(item));
  for (const QQuickItem* child : item->childItems()) collect(child, wanted, items);
}

Value find(QQuickWindow* window, const InspectionParameters& parameters) {
  std::optional<Wanted> wanted;
  for (const auto& [key, by] : {std::pair{"objectName", Wanted::By::Name},
                                std::pair{"prefix", Wanted::By::Prefix},
                                std::pair{"text", Wanted::By::Text}}) {
    if (const auto it = parameters.find(key); it != parameters.end()) {
      wanted = Wanted{by, it->second};
      break;
    }
  }
  if (!wanted) return Value{{"error", "find needs an objectName, a prefix or a text."}};
  Value items = Value::array();
  collect(window->contentItem(), *wanted, items);
  return Value{{"items", std::move(items)}};
}

Value grab(QQuickWindow* window) {
  const QImage image = window->grabWindow();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (image.isNull() || !image.save(&buffer, "PNG")) {
    return Value{{"error", "The window could not be grabbed."}};
  }
  return Value{{"png", base64Encode(std::string_view(png.constData(), png.size()))}};
}

QCoro::Task<Value> answerShown(QPointer<QQuickWindow> window, InspectionParameters parameters) {
  co_return WindowInspection::answer(window.data(), parameters);
}

}  // namespace

Value WindowInspection::answer(QQuickWindow* window, const InspectionParameters& parameters) {
  if (!window) return Value{{"error", kNoWindow}};
  const auto command = parameters.find("command");
  const std::string name = command == parameters.end() ? "window" : command->second;
  if (name == "find") return find(window, parameters);
  if (name == "grab") return grab(window);
  if (name == "window") {
    return Value{{"id", static_cast<std::uint64_t>(window->winId())},
                 {"width", window->width()},
                 {"height", window->height()},
                 {"devicePixelRatio", window->devicePixelRatio()}};
  }
  return Value{{"error", "Unknown command " + name + "."}};
}

void WindowInspection::registerOn(InspectionExtensions& extensions,
                                  std::function<QQuickWindow*()> window) {
  extensions.registerExtension(
      kName, [window = std::move(window)](std::string, InspectionParameters parameters) {
        return answerShown(window(), std::move(parameters));
      });
}

}  // namespace trevix
