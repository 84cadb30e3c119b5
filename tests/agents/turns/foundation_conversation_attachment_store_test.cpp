/*
 * Checks how message attachments are fetched, verified against their byte count and SHA-256
 * manifest, and cached on disk under organization, project and message. The first group feeds the
 * store data locators or a scripted HTTP server, so that refusals can be told apart by message and
 * by whether a request was sent. The second group uploads through the workspace gateway and
 * downloads from the embedded backend, then damages the cached file and cuts off the source to see
 * when the store downloads again. Cached files are named by checksum, which is what lets repeated
 * preparations share one file.
 */
#include "agents/turns/foundation_conversation_attachment_store_impl.h"

#include "agents/runtimes/agent_exceptions.h"
#include "base/async/future.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway/workspace/rivu_attachment_upload.h"
#include "net/scripted_http_server.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trevix {
namespace {

using Store = FoundationConversationAttachmentStoreImpl;
using test::FailsWithCode;
using test::runTask;
using test::ThrowsCode;

// Builds a manifest that agrees with bytes, so a test spoils just the field it is about. The id is
// fixed to a1, the key under which tests look up the local path.
RivuAttachment storeAttachment(std::string name, const std::string& bytes, std::string locator) {
  return RivuAttachment{.id = "a1",
                        .url = "",
                        .name = std::move(name),
                        .mimeType = "application/octet-stream",
                        .byteCount = static_cast<std::int64_t>(bytes.size()),
                        .checksumSha256 = sha256Hex(bytes),
                        .transferLocator = std::move(locator)};
}

std::string storeDataLocator(const std::string& bytes) {
  return "data:application/octet-stream;base64," + base64Encode(bytes);
}

// Comparing the whole listing also catches leftovers, such as a temporary file that was not
// renamed or removed.
std::vector<std::string> storeFolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const FolderEntry& entry : listFolder(folder)) names.push_back(entry.name);
  return names;
}

class FoundationConversationAttachmentStoreTest : public test::ManualClockTest {
 protected:
  // Without an origin the store can still read data locators, as the checksum naming test does.
  Store makeStore(std::optional<StorageDownloadOrigin> origin) {
    return Store(clock, Store::Options{.cacheRoot = cache.path(), .downloadOrigin = origin});
  }
  Store scriptedStore() { return makeStore(StorageDownloadOrigin::fromAddress(http.address())); }
  // The folder nests organization, project, message, while prepare takes the message id first.
  std::filesystem::path messageFolder() const {
    return cache.path() / "conversation-attachments" / "org-1" / "proj-1" / "msg-1";
  }
  FoundationPreparedConversationAttachments prepare(Store& store,
                                                    std::vector<RivuAttachment> attachments) {
    return runTask(store.prepare(std::move(attachments), "msg-1", "org-1", "proj-1"));
  }

  test::TempDir cache;
  // Records the requests it gets, so a test can prove that a refusal came before any network
  // traffic.
  test::ScriptedHttpServer http;
};

TEST_F(FoundationConversationAttachmentStoreTest, RefusesManifestsAndIdsBeforeAnyDownload) {
  Store store = scriptedStore();
  const std::string bytes = "hello";
  const std::string locator = http.address() + "/o/a";
  RivuAttachment noChecksum = storeAttachment("a.txt", bytes, locator);
  noChecksum.checksumSha256 = "not-a-digest";
  RivuAttachment noSize = storeAttachment("a.txt", bytes, locator);
  noSize.byteCount = 0;
  RivuAttachment noLocator = storeAttachment("a.txt", bytes, " ");
  RivuAttachment tooLarge = storeAttachment("big.bin", bytes, locator);
  // The real body has 5 bytes. Only the manifest claims one byte over the maximum, so the refusal
  // has to come from the claimed size.
  tooLarge.byteCount = Store::kMaximumAttachmentBytes + 1;
  const std::pair<RivuAttachment, std::string> cases[] = {
      {noChecksum, "Attachment a1 has an incomplete byte manifest."},
      {noSize, "Attachment a1 has an incomplete byte manifest."},
      {noLocator, "Attachment a1 has an incomplete byte manifest."},
      {tooLarge, "Attachment big.bin is larger than 50 MB."},
  };
  for (const auto& [attachment, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_THAT(store.prepare({attachment}, "msg-1", "org-1", "proj-1"),
                (FailsWithCode<AgentStateError>("agent_state", message)));
  }
  EXPECT_TRUE(http.requests().empty());

  // A slash in an id would add a folder level to the cache path, so it is refused as an argument
  // error, a different type from the manifest errors above.
  EXPECT_THAT(store.prepare({}, "msg/1", "org-1", "proj-1"),
              (FailsWithCode<FoundationAttachmentArgumentError>(
                  "invalid_argument", "messageId must be a safe identifier")));
  EXPECT_THAT([] { Store::safeSegment(std::string(161, 'a'), "projectId"); },
              ThrowsCode("invalid_argument", "projectId must be a safe identifier"));
  // Surrounding blanks are trimmed, while colon, dot, underscore and hyphen are accepted inside an
  // id.
  EXPECT_EQ(Store::safeSegment(" org:1.a_b-c ", "organizationId"), "org:1.a_b-c");
  // The refused manifests still leave the msg-1 folder behind, but the refused id msg/1 leaves
  // nothing.
  EXPECT_EQ(storeFolderNames(cache.path() / "conversation-attachments" / "org-1" / "proj-1"),
            std::vector<std::string>{"msg-1"});
}

TEST_F(FoundationConversationAttachmentStoreTest, ReadsOnlyDataAndTheDownloadOrigin) {
  const Store store = scriptedStore();
  // Same scheme as the scripted server but port 1, so a match on scheme and host alone would not
  // be enough.
  const std::string otherPort = "http://127.0.0.1:1/o/a";
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/passwd", "The attachment transfer scheme is unsupported."},
      {"file:///etc/passwd", "The attachment transfer scheme is unsupported."},
      {"ftp://127.0.0.1/o/a", "The attachment transfer scheme is unsupported."},
      {"https://other.example/o/a", "No trusted adapter can resolve this transfer locator."},
      {otherPort, "No trusted adapter can resolve this transfer locator."},
      {"http://user@" + http.address().substr(7) + "/o/a",
       "No trusted adapter can resolve this transfer locator."},
  };
  for (const auto& [locator, message] : cases) {
    SCOPED_TRACE(locator);
    EXPECT_THAT(store.readBytes(locator, 10), (FailsWithCode<AgentStateError>("agent_state", message)));
  }
  EXPECT_TRUE(http.requests().empty());
  // The limit counts decoded bytes and is inclusive: a%20b decodes to the 3 bytes "a b", and aGk=
  // below to the 2 bytes "hi".
  EXPECT_EQ(runTask(store.readBytes("data:,a%20b", 3)), "a b");
  EXPECT_EQ(runTask(store.readBytes("data:text/plain;base64,aGk=", 2)), "hi");
}

TEST_F(FoundationConversationAttachmentStoreTest, StopsResponsesLargerThanTheirManifest) {
  using Reply = test::ScriptedHttpServer::Reply;
  // One byte more than the limit of 10 passed to readBytes below.
  const QByteArray body(11, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string code;
    std::string message;
  };
  // An announced length of 11 can be refused before the body is read. Without an announced length
  // the excess shows only as bytes arrive, which gives the second message. A redirect target must
  // pass the same origin check as the first locator.
  const Case cases[] = {
      {"declared length", {.status = 200, .body = body, .stallAfter = std::nullopt}, "agent_state",
       "The attachment response is larger than its manifest."},
      {"streamed length",
       {.status = 200, .body = body, .stallAfter = std::nullopt, .headers = {},
        .announceLength = false},
       "agent_state", "The attachment response exceeded its manifest."},
      {"status", {.status = 404, .body = "{}", .stallAfter = std::nullopt},
       "attachment_http_failed", "Attachment transfer failed with HTTP 404."},
      {"redirect off the origin",
       {.status = 302, .body = {}, .stallAfter = std::nullopt,
        .headers = {{"location", "https://elsewhere.example/o/a"}}},
       "agent_state", "No trusted adapter can resolve this transfer locator."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer server;  // one each: an aborted exchange may be sent again
    server.script(c.reply);
    server.script(c.reply);
    const Store store = makeStore(StorageDownloadOrigin::fromAddress(server.address()));
    EXPECT_THAT(store.readBytes(server.address() + "/o/a", 10), FailsWithCode(c.code, c.message));
  }
}

TEST_F(FoundationConversationAttachmentStoreTest, StoresDataUnderTheLowerCaseChecksum) {
  Store store = makeStore(std::nullopt);
  const std::string bytes = "hello attachment";
  RivuAttachment attachment = storeAttachment("Note.TXT", bytes, storeDataLocator(bytes));
  // Blanks and upper case in the manifest's digest must not matter: the comparison still succeeds
  // and the file name uses the lower-case digest. The suffix TXT is lowered as well.
  attachment.checksumSha256 = "  " + text::toUpper(sha256Hex(bytes)) + " ";
  const auto prepared = prepare(store, {attachment});
  const std::filesystem::path file = messageFolder() / (sha256Hex(bytes) + ".txt");
  EXPECT_EQ(prepared.localPaths.at("a1"), file.string());
  ASSERT_EQ(prepared.attachments.size(), 1u);
  EXPECT_EQ(readRegularFile(file), bytes);
  EXPECT_EQ(storeFolderNames(messageFolder()), std::vector<std::string>{file.filename()});

  // The manifest describes 16 bytes, but the locator carries only the last 15, so the mismatch is
  // found after decoding.
  RivuAttachment shorter = storeAttachment("short.bin", bytes, storeDataLocator(bytes.substr(1)));
  EXPECT_THAT(store.prepare({shorter}, "msg-1", "org-1", "proj-1"),
              (FailsWithCode<AgentStateError>("agent_state",
                                              "Attachment short.bin does not match its manifest.")));
}

TEST_F(FoundationConversationAttachmentStoreTest, NamesFilesByTheirSuffixOrMimeType) {
  const auto extensionOf = [](std::string name, std::string mimeType) {
    return Store::fileExtension(RivuAttachment{.name = std::move(name), .mimeType = std::move(mimeType)});
  };
  // A usable suffix wins over the MIME type and is lowered: jpeg, although the type says PNG.
  EXPECT_EQ(extensionOf("photo.JPEG", "image/png"), "jpeg");
  // The hyphen makes mp-4 unusable as a suffix, so the MIME type decides and gives mov.
  EXPECT_EQ(extensionOf("clip.mp-4", "video/quicktime"), "mov");
  EXPECT_EQ(extensionOf("scan", "Application/PDF"), "pdf");
  // A suffix of 13 letters is refused and this MIME type offers no replacement, so the file gets
  // no extension.
  EXPECT_EQ(extensionOf("archive.toolongsuffix", "application/zip"), "");
}

TEST_F(FoundationConversationAttachmentStoreTest, AcceptsExactly50MiBAndDownloadsOnceForTwoPreparations) {
  Store store = scriptedStore();
  const std::string bytes(static_cast<std::size_t>(Store::kMaximumAttachmentBytes), 'z');
  // Only one reply is scripted, so both preparations have to be served by a single download.
  http.script({.status = 200, .body = QByteArray::fromStdString(bytes), .stallAfter = std::nullopt});
  const RivuAttachment attachment = storeAttachment("big.bin", bytes, http.address() + "/o/big");
  // The claim and a steering pass prepare the same message at once.
  QCoro::Task<FoundationPreparedConversationAttachments> claim =
      store.prepare({attachment}, "msg-1", "org-1", "proj-1");
  // QCoro tasks start running when called, so this preparation begins before the first has been
  // awaited and the two overlap.
  QCoro::Task<FoundationPreparedConversationAttachments> steering =
      store.prepare({attachment}, "msg-1", "org-1", "proj-1");
  const auto first = runTask(std::move(claim));
  const auto second = runTask(std::move(steering));
  EXPECT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(first.localPaths, second.localPaths);
  const std::filesystem::path file = first.localPaths.at("a1");
  EXPECT_EQ(sha256FileHex(file), sha256Hex(bytes));
  // Both preparations end at the same checksum name, and neither may leave a partial file beside
  // it.
  EXPECT_EQ(storeFolderNames(messageFolder()), std::vector<std::string>{file.filename()});
}

// End to end: an attachment uploaded through the workspace gateway, downloaded from the embedded
// backend's storage over loopback.
class FoundationConversationAttachmentBackendTest : public test::FoundationProjectTest {
 protected:
  // Sends the bytes through the real uploader with the backend's own services. The two lookups are
  // stubbed: the project belongs to the fixture's organization, and no sketch counts as deleted.
  RivuAttachment upload(const std::string& bytes) {
    const RivuAttachmentUpload uploader({
        .authentication = backend->services().authentication,
        .storage = backend->services().storage,
        .clock = &clock,
        .organizationIdForProject = [this](std::string) -> QCoro::Task<std::string> {
          co_return std::string(organizationId);
        },
        .isSketchDeleted = [](std::string, std::string) -> QCoro::Task<bool> { co_return false; },
        .log = [](const std::string&) {},
    });
    return runTask(uploader.uploadAttachment({.id = "a1",
                                              .bytes = bytes,
                                              .checksumSha256 = sha256Hex(bytes),
                                              .kind = RivuAttachmentKind::file,
                                              .mimeType = "application/pdf",
                                              .name = "brief.pdf",
                                              .projectId = projectId}));
  }
  test::TempDir cache;
};

TEST_F(FoundationConversationAttachmentBackendTest, PreparesOnceThenReusesAndRepairsTheCache) {
  const std::string bytes = "%PDF-1.4 a small brief";
  const RivuAttachment attachment = upload(bytes);
  // The backend's address is taken from the uploaded attachment itself, so the store accepts
  // exactly the place the upload went to.
  const auto origin = StorageDownloadOrigin::fromAddress(*attachment.resolvedTransferLocator());
  ASSERT_TRUE(origin);
  Store store(clock, Store::Options{.cacheRoot = cache.path(), .downloadOrigin = origin});
  const auto prepared =
      runTask(store.prepare({attachment}, "msg-1", organizationId, projectId));
  const std::filesystem::path file = prepared.localPaths.at("a1");
  EXPECT_EQ(file.filename(), sha256Hex(bytes) + ".pdf");
  EXPECT_EQ(readRegularFile(file), bytes);

  // Same length, other content: downloaded again and replaced.
  writeFileAtomically(file, std::string(bytes.size(), '#'), ".writing");
  runTask(store.prepare({attachment}, "msg-1", organizationId, projectId));
  EXPECT_EQ(readRegularFile(file), bytes);

  // With the object gone from storage, the verified file still serves.
  RivuAttachment unreachable = attachment;
  // The origin check would refuse this locator, so success shows that a cached file with the right
  // checksum is used before the locator is looked at.
  unreachable.transferLocator = "https://elsewhere.example/o/a1";
  EXPECT_EQ(runTask(store.prepare({unreachable}, "msg-1", organizationId, projectId)).localPaths,
            prepared.localPaths);
}

}  // namespace
}  // namespace trevix
