/*
 * Answers the chat views' questions about attachment size, image failure text and markdown image
 * addresses, leaving the sizing and address rules to the attachment helpers. It keeps no state of
 * its own, so the calls can come in any order.
 */
#include "chat_layout.h"

#include "chat/messages/attachment_image_provider.h"
#include "chat/messages/message_attachment_tile.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <QtQml/QQmlEngine>

#include <cstdint>
#include <optional>

namespace trevix {

ChatLayout::ChatLayout(QObject* parent) : QObject(parent) {}

ChatLayout* ChatLayout::create(QQmlEngine* engine, QJSEngine*) {
  return new ChatLayout(engine);
}

QVariantMap ChatLayout::attachmentSize(double width, double height, double availableWidth,
                                       double availableHeight) const {
  const auto dimension = [](double value) -> std::optional<std::int64_t> {
    // A value below 1, such as 0 or 0.5, counts as unknown; a larger one loses its fraction, so
    // 640.9 becomes 640.
    if (value < 1) return std::nullopt;
    return static_cast<std::int64_t>(value);
  };
  const MessageAttachmentTile::Size size = MessageAttachmentTile::fit(
      dimension(width), dimension(height), availableWidth, availableHeight);
  return {{QStringLiteral("width"), size.width}, {QStringLiteral("height"), size.height}};
}

double ChatLayout::attachmentMaximumWidth() {
  return MessageAttachmentTile::kMaximumWidth;
}

double ChatLayout::attachmentMaximumHeight() {
  return MessageAttachmentTile::kMaximumHeight;
}

QString ChatLayout::imageFailureText() const {
  return QString::fromStdString(
      localized(ChatImageLightboxString::openImageFailure).resolve(AppStringResolver()));
}

QString ChatLayout::markdownImageSource(const QString& address) const {
  const auto source = AttachmentImageProvider::resolveLocator(address.toStdString(), false);
  // Both a locator that does not resolve and one that resolves to another kind than network give
  // an empty string.
  if (!source || source->kind != AttachmentImageSource::Kind::network) return {};
  return QString::fromStdString(source->address);
}

}  // namespace trevix
