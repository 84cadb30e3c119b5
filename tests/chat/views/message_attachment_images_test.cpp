/*
 * Uploads a small PNG to an embedded backend's storage and shows a timeline with two image
 * attachments, one at the storage's download address and one at the same address under another
 * host name. SetUp builds the chain in a fixed order, since later steps use earlier results:
 * server, download server, signed-in backend, upload, address, image caches, timeline model. The
 * test then waits for the first picture to load and for the second tile to report a failed load.
 * Finally it drops the download server and reads the first image from the attachment cache.
 */
#include "chat/views/message_attachment_images.h"

#include "backend/api/authentication.h"
#include "backend/api/backend.h"
#include "backend/api/object_storage.h"
#include "backend/api/upload_task.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "backend/embedded/network/backend_socket_server.h"
#include "backend/embedded/network/served_embedded_backend.h"
#include "backend/embedded/server/embedded_auth_server.h"
#include "backend/embedded/server/embedded_backend_server.h"
#include "base/log.h"
#include "chat/views/conversation_timeline_model.h"
#include "quilm/engine/quilm_services.h"
#include "shell/launch/account_image_caches.h"
#include "shell/texts/app_string_resolver.h"
#include "support/quick_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <QtCore/QBuffer>
#include <QtCore/QUrl>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// Encodes the same solid 64 by 40 image on each call, so a second call gives the bytes that a
// loaded copy is compared with. The size matches the width and height that withImage declares for
// its attachments.
std::string pngBytes() {
  QImage image(64, 40, QImage::Format_RGB32);
  image.fill(QColor(30, 120, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  // toStdString copies by length, so the zero bytes inside a PNG survive.
  return bytes.toStdString();
}

// The timeline of an account whose attachments live in the embedded backend's storage: their
// thumbnails load through the account's image cache, from the storage's download origin only.
class MessageAttachmentImagesTest : public test::QuickFixture {
 protected:
  MessageAttachmentImagesTest() : QuickFixture(std::make_shared<AppStringResolver>()) {}

  void SetUp() override {
    server = EmbeddedBackendServer::open({folder / "backend", std::nullopt}, clock);
    // Downloads have their own server object, so the test can drop it while the backend server
    // stays up.
    downloads = serveEmbeddedDownloads(server, std::nullopt, clock);
    backend = connectEmbeddedBackend(server, clock);
    // The token is made for the same account name that appears in the object path below.
    runTask(backend->authentication().signInWithCustomToken(
        server->auth()->createCustomToken("alice")));
    const std::string object = "ostrel/v2/accounts/alice/avatar.png";
    auto upload = backend->storage().putData(object, pngBytes(), {"image/png", {}});
    // isDone only says that the upload has finished. A timeout here is a fatal failure in SetUp,
    // so the test body doesn't run.
    ASSERT_TRUE(spinUntil([&] { return upload->completion().isDone(); }));
    address = runTask(backend->storage().downloadUrl(object));
    const QUrl url(QString::fromStdString(address));
    // Removing the path, query and user info leaves the scheme, host and port of the uploaded
    // image's address as the one allowed origin. An address that differs only in its host is
    // therefore outside it.
    caches = AccountImageCaches::create(
        clock, {.cacheFolder = folder / "cache",
                .downloadOrigins = {url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery)
                                        .toString(QUrl::RemoveUserInfo)
                                        .toStdString()}});
    model = new ConversationTimelineModel(
        clock, resolver, &log,
        {.imageUrl = MessageAttachmentImages::forAccount(*caches, services->memoryImages())},
        engine.get());
    // The QML that the test shows looks the model up by this name, so it is set before show()
    // runs.
    engine->rootContext()->setContextProperty(QStringLiteral("timelineModel"), model);
  }

  // One id serves the message, the entry and the feed entry, and also names the attachment so that
  // tile() can find it: "stored" gives the attachment "stored.png" and the item
  // "trevix-code-attachment-stored.png".
  ConversationTimelineEntry withImage(const std::string& id, const std::string& url) {
    RivuMessage message{.id = id,
                        .author = RivuMessageAuthor::worker,
                        .body = "The screenshot",
                        .createdAtIso8601 = clock.now().toIso8601()};
    message.attachments = {RivuAttachment{.url = url,
                                          .name = id + ".png",
                                          .kind = RivuAttachmentKind::image,
                                          .width = 64,
                                          .height = 40}};
    return {.id = id,
            .createdAtIso8601 = message.createdAtIso8601,
            .type = ConversationTimelineEntryType::message,
            .message = message,
            .feedEntry = RivuConversationFeedEntry{.id = id}};
  }
  // Takes the id given to withImage, without ".png". The cast can yield null, so callers assert on
  // the result first.
  QQuickItem* tile(const std::string& name) const {
    return qobject_cast<QQuickItem*>(test::findNamed(
        window()->contentItem(),
        QStringLiteral("trevix-code-attachment-%1.png").arg(QString::fromStdString(name))));
  }
  // Searches below the given tile, because the picture's object name has no id in it and can't
  // tell two tiles apart.
  QQuickItem* pictureOf(QQuickItem* tile) const {
    return qobject_cast<QQuickItem*>(
        test::findNamed(tile, QStringLiteral("trevix-code-attachment-image")));
  }

  // Declared before the server and the caches, so it is destroyed after this fixture lets go of
  // them; both were given paths inside it.
  test::TempDir folder;
  std::shared_ptr<EmbeddedBackendServer> server;
  std::shared_ptr<BackendSocketServer> downloads;
  std::shared_ptr<Backend> backend;
  // Both the URL of the "stored" attachment and the key the test later hands to the attachment
  // cache.
  std::string address;
  std::shared_ptr<AccountImageCaches> caches;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  // Built from sink, which must stay declared above it.
  DebugLog log{clock, sink, Duration::zero()};
  std::shared_ptr<const StringResolver> resolver = std::make_shared<AppStringResolver>();
  ConversationTimelineModel* model = nullptr;
};

TEST_F(MessageAttachmentImagesTest, ItsAttachmentImagesLoadThroughTheAccountsImageCache) {
  // The same object at an address off the download origin is never fetched.
  std::string elsewhere = address;
  // The replaced host text is nine characters long. The address has to contain it, as replace
  // throws std::out_of_range when find returns npos.
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  model->setTimeline("project-p1",
                     ConversationData{.timeline = {withImage("stored", address),
                                                   withImage("elsewhere", elsewhere)}},
                     false, false);
  show(QStringLiteral(R"(
    import TrevixChat
    ConversationTimeline { anchors.fill: parent; timeline: timelineModel }
  )"),
       420, 640);
  QQuickItem* stored = tile("stored");
  QQuickItem* refused = tile("elsewhere");
  ASSERT_NE(stored, nullptr);
  ASSERT_NE(refused, nullptr);
  QQuickItem* picture = pictureOf(stored);
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(picture->property("source").toString().startsWith(QStringLiteral("image://")));
  // The load and the refusal may come in either order, so one wait covers both. Events are flushed
  // on each round because the properties change through the event loop.
  ASSERT_TRUE(spinUntil([&] {
    flushEvents();
    return picture->property("status").toInt() == 1 &&  // Image.Ready
           refused->property("loadFailed").toBool();
  })) << picture->property("status").toInt();
  EXPECT_EQ(picture->property("sourceSize").toSize().width() > 0, true);
  EXPECT_FALSE(stored->property("loadFailed").toBool());
  // The account's cache kept the bytes: they load again without the download server.
  downloads.reset();
  const std::string bytes = runTask(caches->attachments->load(address));
  EXPECT_EQ(bytes, pngBytes());
}

}  // namespace
}  // namespace trevix
