/*
 * Tests how an attachment upload names, stores and measures its file, and how it behaves when the
 * storage refuses, hangs or stalls. Uploads run against the embedded backend through a storage
 * wrapper that passes calls on unless a test has set a scripted upload, a number of refusals or a
 * hanging address request. The timing tests start an upload as a future, wait until it reaches the
 * storage, and then move the virtual clock in small steps. Counters on the wrapper and the trusted
 * view of the storage server then show what was tried and what was left behind.
 */
#include "gateway/workspace/rivu_attachment_upload.h"

#include "backend/api/backend_error.h"
#include "backend/api/object_storage.h"
#include "backend/api/upload_task.h"
#include "backend/embedded/server/embedded_storage_server.h"
#include "base/async/timeout.h"
#include "base/crypto.h"
#include "support/error_matchers.h"
#include "support/foundation_fixture.h"
#include "support/loopback_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using test::FailsWithCode;
using test::runTask;
using ::testing::HasSubstr;

// A 3 x 2 red PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00"
    "\x02\x08\x02\x00\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x41\x0c\x70\x16\x00\x41\xd2\x05\xfb\x87\xf0\xb9\x48\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    73);

// Outer spaces are trimmed first, then each run of unsafe characters or hyphens becomes one
// hyphen. In "my photo (1).png" the space and the bracket after it collapse together, giving
// "my-photo-1-.png". Underscores and dots are kept even when doubled. Blank input gives an empty
// name, while "***" still gives "-".
TEST(AttachmentUploadNamesTest, SafeNamesReplaceAndCollapseOtherCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my photo (1).png", "my-photo-1-.png"},
      {"  shot.png  ", "shot.png"},
      {"a--b__c..d", "a-b__c..d"},
      {"été/über.png", "-t-ber.png"},
      {"   ", ""},
      {"***", "-"},
  };
  for (const auto& [name, safe] : cases) {
    EXPECT_EQ(RivuAttachmentUpload::safeName(name), safe) << name;
  }
  EXPECT_EQ(RivuAttachmentUpload::objectPath(
                {.organizationId = "o1", .projectId = "p1", .safeId = "a1", .safeName = "x.png"}),
            "ostrel/v2/organizations/o1/projects/p1/attachments/a1-x.png");
  // A sketch id adds a "sketches/<id>" level, so a sketch's files are kept apart from the
  // project's own.
  EXPECT_EQ(RivuAttachmentUpload::objectPath({.organizationId = "o1",
                                              .projectId = "p1",
                                              .sketchId = "s1",
                                              .safeId = "a1",
                                              .safeName = "x.png"}),
            "ostrel/v2/organizations/o1/projects/p1/attachments/sketches/s1/a1-x.png");
  const auto measured = RivuAttachmentUpload::measureImage(kPng);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->width, 3);
  EXPECT_EQ(measured->height, 2);
  EXPECT_FALSE(RivuAttachmentUpload::measureImage("not an image"));
  // A PNG cut at 30 bytes ends inside its header chunk, after the width and height fields, so
  // having those fields is not enough to be measured.
  EXPECT_FALSE(RivuAttachmentUpload::measureImage(kPng.substr(0, 30)));
}

// An upload whose progress and outcome the test decides.
class ScriptedUpload : public UploadTask {
 public:
  Stream<UploadProgress> progress() const override { return m_progress.stream(); }
  UploadProgress snapshot() const override { return m_latest; }
  Future<StorageMetadata> completion() const override { return m_outcome.future(); }
  bool cancel() override {
    // Counted before the outcome is tried, so a cancel that comes after the upload has settled
    // shows up as well.
    ++cancels;
    return m_outcome.tryCompleteError(
        std::make_exception_ptr(BackendError("cancelled", "The upload was cancelled.")));
  }
  // `bytes` is the total so far, not an increment. The snapshot is updated before the event goes
  // out, so a listener that reads it sees the same figure.
  void report(std::int64_t bytes) {
    m_latest.bytesTransferred = bytes;
    m_progress.add(m_latest);
  }
  void succeed() { m_outcome.tryComplete(StorageMetadata{}); }
  // Lets a test hold its first report until the uploader has subscribed to the progress.
  bool listened() const { return m_progress.hasListener(); }

  int cancels = 0;

 private:
  StreamController<UploadProgress> m_progress{StreamKind::Broadcast};
  Completer<StorageMetadata> m_outcome;
  UploadProgress m_latest;
};

// The engine's storage, with uploads or download addresses the test may take over.
class ScriptedStorage : public ObjectStorage {
 public:
  explicit ScriptedStorage(std::shared_ptr<ObjectStorage> real) : m_real(std::move(real)) {}

  std::shared_ptr<UploadTask> putData(std::string path, std::string bytes,
                                      UploadMetadata metadata) override {
    // Recorded ahead of the choice below, so a test can learn the path of a scripted upload too.
    // An empty value means that no upload has reached the storage.
    uploadedPath = path;
    // A scripted upload drops the bytes: nothing is stored unless the test puts the object there
    // itself.
    if (scriptedUpload) return scriptedUpload;
    return m_real->putData(std::move(path), std::move(bytes), std::move(metadata));
  }
  QCoro::Task<std::string> downloadUrl(std::string path) override {
    // Counts attempts, including those that then hang or are refused. The number also goes into
    // the refusal's text, so a test can tell which attempt an error came from.
    ++addressRequests;
    if (hangAddresses) co_await never.future();
    if (refusals > 0) {
      --refusals;
      throw BackendError("unauthorized", "Refusal " + std::to_string(addressRequests) + ".");
    }
    QCoro::Task<std::string> asking = m_real->downloadUrl(std::move(path));
    co_return co_await std::move(asking);
  }
  QCoro::Task<void> deleteObject(std::string path) override {
    ++deletes;
    QCoro::Task<void> deleting = m_real->deleteObject(std::move(path));
    co_await std::move(deleting);
  }

  std::shared_ptr<ScriptedUpload> scriptedUpload;
  // How many of the coming address requests to refuse; each refusal uses one up, and after that
  // requests reach the real storage.
  int refusals = 0;
  bool hangAddresses = false;
  int addressRequests = 0;
  int deletes = 0;
  std::string uploadedPath;
  // Not completed anywhere in these tests, so a request waiting on it ends only through the
  // uploader's own time limit.
  Completer<void> never;

 private:
  std::shared_ptr<ObjectStorage> m_real;
};

// Turns a future back into a task, the form in which the other tests hand an upload to
// FailsWithCode. The future is taken by value, so the coroutine keeps its own handle to it.
template <typename T>
QCoro::Task<T> awaitFuture(Future<T> future) {
  co_return co_await future;
}

class AttachmentUploadTest : public test::FoundationProjectTest {
 protected:
  RivuAttachmentUpload uploader() {
    // The callbacks capture the fixture and the clock is passed by address, so an uploader must
    // not outlive its test.
    return RivuAttachmentUpload({
        .authentication = backend->services().authentication,
        .storage = storage,
        .clock = &clock,
        .organizationIdForProject = [this](std::string) -> QCoro::Task<std::string> {
          // A copy: GCC 12 moves a member named in co_return out of the object.
          co_return std::string(organization);
        },
        .isSketchDeleted = [](std::string, std::string sketchId) -> QCoro::Task<bool> {
          // "gone" is the one sketch id that counts as deleted.
          co_return sketchId == "gone";
        },
        .log = [this](const std::string& line) { logged.push_back(line); },
    });
  }
  // The project id is padded with spaces, so each test that checks a stored path also checks that
  // the id is trimmed.
  RivuAttachmentUploadRequest request(std::string bytes = kPng) {
    return RivuAttachmentUploadRequest{.id = "a1",
                                       .bytes = std::move(bytes),
                                       .checksumSha256 = "c0ffee",
                                       .mimeType = "image/png",
                                       .name = "my photo (1).png",
                                       .projectId = " " + projectId + " "};
  }
  QCoro::Task<RivuAttachment> upload(RivuAttachmentUploadRequest r) {
    // The uploader is a local of this coroutine, which keeps it alive until the upload it started
    // has finished.
    const RivuAttachmentUpload upload = uploader();
    QCoro::Task<RivuAttachment> uploading = upload.uploadAttachment(std::move(r));
    co_return co_await std::move(uploading);
  }
  std::string pathOf(const std::string& file) {
    return "ostrel/v2/organizations/" + organizationId + "/projects/" + projectId +
           "/attachments/" + file;
  }
  // Hides the base fixture's `stored`, which reads documents; this one asks the object storage
  // whether a file exists.
  bool stored(const std::string& path) {
    return server->storage()->metadataTrusted(path).has_value();
  }
  // Runs the loop while virtual time passes in steps.
  void pass(Duration total, Duration step) {
    for (Duration gone{}; gone < total; gone += step) {
      advance(step);
      // The condition is never met, so the loop runs for the full 3 ms. Work woken by this step
      // can then set its next timer before the clock moves again; one large jump would skip that.
      test::spinUntil([] { return false; }, std::chrono::milliseconds(3));
    }
  }

  void SetUp() override {
    FoundationProjectTest::SetUp();
    // The organization id is known only once the base set-up has run.
    organization = organizationId;
  }

  // What the uploader is told owns the project. It is separate from `organizationId` so that a
  // test can send an upload to another organization.
  std::string organization;
  std::shared_ptr<ScriptedStorage> storage =
      std::make_shared<ScriptedStorage>(backend->services().storage);
  std::vector<std::string> logged;
};

TEST_F(AttachmentUploadTest, AnImageIsStoredUnderTheProjectWithItsUploaderAndMeasured) {
  const RivuAttachment attachment = runTask(upload(request()));
  const std::string path = pathOf("a1-my-photo-1-.png");
  EXPECT_EQ(attachment.id, "a1");
  EXPECT_EQ(attachment.name, "my-photo-1-.png");
  EXPECT_EQ(attachment.kind, RivuAttachmentKind::image);
  EXPECT_EQ(attachment.width, 3);
  EXPECT_EQ(attachment.height, 2);
  EXPECT_EQ(attachment.byteCount, 73);
  // The checksum is not computed from the bytes: the caller's value comes back unchanged, even
  // though "c0ffee" is no SHA-256 digest.
  EXPECT_EQ(attachment.checksumSha256, "c0ffee");
  EXPECT_EQ(attachment.availability, "transferReady");
  EXPECT_EQ(attachment.retention, "ephemeralInput");
  EXPECT_EQ(attachment.transferLocator, attachment.url);
  EXPECT_EQ(test::httpBody(test::loopbackHttpGet(attachment.url)), kPng);

  const std::optional<StorageMetadata> metadata = server->storage()->metadataTrusted(path);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->contentType, "image/png");
  // The whole list is compared, so an upload without a sketch must not carry an `ownerSketchId`
  // entry.
  EXPECT_EQ(metadata->customMetadata, (CustomMetadata{{"organizationId", organizationId},
                                                      {"projectId", projectId},
                                                      {"uploadedByAccountId", accountId()}}));
}

TEST_F(AttachmentUploadTest, SketchAttachmentsLandUnderTheirSketchAndOddBytesStillUpload) {
  RivuAttachmentUploadRequest sketch = request("not an image");
  sketch.sketchId = "  s1 ";
  // "%%%" becomes "-", which is not empty and so is kept as the id. The blank name becomes empty
  // and falls back to "upload". Joined by a hyphen, the two give the object name "--upload".
  sketch.id = "%%%";
  sketch.name = "   ";
  const RivuAttachment attachment = runTask(upload(std::move(sketch)));
  // Read before the last upload below, whose id is made from the time, so the clock must not be
  // advanced in between.
  const std::string id = "attachment-" + std::to_string(clock.now().microsecondsSinceEpoch());
  EXPECT_EQ(attachment.id, "-");
  EXPECT_EQ(attachment.name, "upload");
  EXPECT_FALSE(attachment.width);
  EXPECT_FALSE(attachment.height);
  const std::optional<StorageMetadata> metadata =
      server->storage()->metadataTrusted(pathOf("sketches/s1/--upload"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->customMetadata.back(),
            (std::pair<std::string, std::string>{"ownerSketchId", "s1"}));

  // An id with nothing safe in it at all gets one from the time.
  RivuAttachmentUploadRequest blank = request();
  blank.id = "  ";
  EXPECT_EQ(runTask(upload(std::move(blank))).id, id);
}

TEST_F(AttachmentUploadTest, RequestsAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::function<void(RivuAttachmentUploadRequest&)> change;
    const char* code;
    const char* message;
  };
  // Each case spoils one field of a valid request. A blank sketch id is an error rather than "no
  // sketch", and one with a slash is refused, as it would add a level to the path.
  const std::vector<Case> cases = {
      {[](auto& r) { r.projectId = "  "; }, "invalid_argument",
       "An attachment upload requires a project."},
      {[](auto& r) { r.sketchId = " "; }, "invalid_argument",
       "A valid sketch identity is required."},
      {[](auto& r) { r.sketchId = "a/b"; }, "invalid_argument",
       "A valid sketch identity is required."},
      {[](auto& r) { r.sketchId = "gone"; }, "invalid_state", "This sketch was deleted."},
  };
  for (const Case& c : cases) {
    RivuAttachmentUploadRequest r = request();
    c.change(r);
    EXPECT_THAT(upload(std::move(r)), FailsWithCode(c.code, c.message));
  }
  EXPECT_TRUE(storage->uploadedPath.empty());
  // Signing out comes last because the cases above are run as a signed-in user.
  runTask(backend->authentication().signOut());
  EXPECT_THAT(upload(request()), FailsWithCode("invalid_state", "Sign in to attach files."));
}

TEST_F(AttachmentUploadTest, AnUploadTheStorageRefusesNamesItsPathAndCode) {
  // The account is no member of this organization, so the real storage refuses the upload. Its
  // "unauthorized" appears only in the message; the error itself has the code "invalid_state".
  organization = "organization-of-someone-else";
  const std::string path = "ostrel/v2/organizations/" + organization + "/projects/" + projectId +
                           "/attachments/a1-my-photo-1-.png";
  EXPECT_THAT(upload(request()),
              FailsWithCode("invalid_state", HasSubstr("The attachment upload was rejected at " +
                                                       path + " (unauthorized): ")));
}

TEST_F(AttachmentUploadTest, DownloadAddressesAreRetriedAfter250And500Ms) {
  // With two refusals the attempts fall at 0, 250 and 750 ms, as the second wait of 500 ms starts
  // after the second refusal. At 700 ms two have been made, and the next 50 ms bring the third,
  // which succeeds.
  storage->refusals = 2;
  Future<RivuAttachment> uploading = toFuture(upload(request()));
  ASSERT_TRUE(test::spinUntil([&] { return storage->addressRequests == 1; }));
  pass(std::chrono::milliseconds(700), std::chrono::milliseconds(50));
  EXPECT_EQ(storage->addressRequests, 2);
  EXPECT_FALSE(uploading.isDone());
  pass(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  ASSERT_TRUE(test::spinUntil([&] { return uploading.isDone(); }));
  EXPECT_FALSE(uploading.hasError());
  EXPECT_EQ(storage->addressRequests, 3);
  EXPECT_TRUE(stored(pathOf("a1-my-photo-1-.png")));
}

TEST_F(AttachmentUploadTest, ARefusedAddressRemovesTheUploadedObject) {
  // Three refusals use up every attempt, so the error carries the last one, "Refusal 3.", followed
  // by the message's own full stop. The object was already stored by then and has to be deleted
  // again.
  storage->refusals = 3;
  Future<RivuAttachment> uploading = toFuture(upload(request()));
  ASSERT_TRUE(test::spinUntil([&] { return storage->addressRequests == 1; }));
  pass(std::chrono::milliseconds(750), std::chrono::milliseconds(50));
  ASSERT_TRUE(test::spinUntil([&] { return uploading.isDone(); }));
  const std::string path = pathOf("a1-my-photo-1-.png");
  EXPECT_THAT(awaitFuture(uploading),
              FailsWithCode("invalid_state",
                            "The attachment uploaded to " + path +
                                " but its download URL was refused (unauthorized): Refusal 3.. "
                                "Storage read rules for this project may not be deployed."));
  EXPECT_EQ(storage->addressRequests, 3);
  EXPECT_EQ(storage->deletes, 1);
  EXPECT_FALSE(stored(path));
}

TEST_F(AttachmentUploadTest, AnAddressAttemptThatOutlasts15sIsNotRetried) {
  // Unlike a refusal, a time-out ends the upload at once: one request is made, and the stored
  // object is removed here too.
  storage->hangAddresses = true;
  Future<RivuAttachment> uploading = toFuture(upload(request()));
  ASSERT_TRUE(test::spinUntil([&] { return storage->addressRequests == 1; }));
  pass(std::chrono::seconds(14), std::chrono::seconds(1));
  EXPECT_FALSE(uploading.isDone());
  pass(std::chrono::seconds(1), std::chrono::seconds(1));
  ASSERT_TRUE(test::spinUntil([&] { return uploading.isDone(); }));
  EXPECT_THAT(awaitFuture(uploading), FailsWithCode("timed_out"));
  EXPECT_EQ(storage->addressRequests, 1);
  EXPECT_FALSE(stored(pathOf("a1-my-photo-1-.png")));
}

TEST_F(AttachmentUploadTest, AnUploadFailsOnlyWhenItStopsProgressingFor30s) {
  storage->scriptedUpload = std::make_shared<ScriptedUpload>();
  Future<RivuAttachment> slow = toFuture(upload(request()));
  // The upload runs for 100 s in all, far beyond the 30 s limit, but each gap between reports is
  // 25 s and each report raises the byte count, which restarts the wait.
  for (int step = 1; step <= 4; ++step) {
    pass(std::chrono::seconds(25), std::chrono::seconds(5));
    storage->scriptedUpload->report(step * 10);
  }
  EXPECT_FALSE(slow.isDone());
  // The scripted upload stored nothing, so the object is put at the recorded path before success
  // is reported; the address request that follows goes to the real storage and needs it there.
  server->storage()->putTrusted(storage->uploadedPath, kPng, UploadMetadata{"image/png", {}});
  storage->scriptedUpload->succeed();
  ASSERT_TRUE(test::spinUntil([&] { return slow.isDone(); }));
  EXPECT_FALSE(slow.hasError());

  const auto stalled = std::make_shared<ScriptedUpload>();
  storage->scriptedUpload = stalled;
  RivuAttachmentUploadRequest second = request();
  second.id = "a2";
  Future<RivuAttachment> stalling = toFuture(upload(std::move(second)));
  ASSERT_TRUE(test::spinUntil([&] { return stalled->listened(); }));
  stalled->report(10);
  pass(std::chrono::seconds(25), std::chrono::seconds(5));
  // Repeating the same 10 bytes is not progress. The wait still counts from the first report, so
  // 25 s plus the next 5 s reach the 30 s limit.
  stalled->report(10);
  pass(std::chrono::seconds(5), std::chrono::seconds(5));
  ASSERT_TRUE(test::spinUntil([&] { return stalling.isDone(); }));
  EXPECT_THAT(awaitFuture(stalling),
              FailsWithCode("timed_out",
                            "The attachment upload stopped making progress. Retry the message."));
  EXPECT_EQ(stalled->cancels, 1);
  // The single request belongs to the first upload; the stalled one was cancelled before it asked
  // for an address.
  EXPECT_EQ(storage->addressRequests, 1);
}

}  // namespace
}  // namespace trevix
