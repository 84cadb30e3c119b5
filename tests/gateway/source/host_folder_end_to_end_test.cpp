// Folder browsing across devices: a client gateway and a host worker, each on its own client of
// one embedded backend, signed in to one account; the host runs real git in temporary folders.

#include "gateway/source/rivu_host_folder_gateway_impl.h"
#include "gateway/source/rivu_host_folder_worker.h"

#include "backend/api/callable_error.h"
#include "backend/api/document_store.h"
#include "backend/embedded/in_process/embedded_backend.h"
#include "gateway/source/rivu_repository_attachments_impl.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace trevix::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Refuses the first completions with a code, then passes calls on.
class FlakyCompletions final : public CallableFunctions {
 public:
  // The failure count covers completion calls alone; other callables reach the target from the
  // start.
  FlakyCompletions(std::shared_ptr<CallableFunctions> target, int failures, std::string code)
      : m_target(std::move(target)), m_failuresLeft(failures), m_code(std::move(code)) {}
  using CallableFunctions::call;
  // As this is a coroutine, the exception is held in the task and reaches the worker when it
  // awaits the call, like a real backend failure. With two failures, attempts one and two throw
  // and the third goes to the target.
  QCoro::Task<Value> call(std::string name, Value payload, CallOptions options) override {
    if (name == "completeHostFolderOperation") {
      ++attempts;
      if (m_failuresLeft > 0) {
        --m_failuresLeft;
        throw CallableError(m_code, "Try again.");
      }
    }
    co_return co_await m_target->call(std::move(name), std::move(payload), options);
  }
  // Counts refused and forwarded completions alike. It is public so that a test can wait for the
  // first attempt and compare counts later.
  int attempts = 0;

 private:
  std::shared_ptr<CallableFunctions> m_target;
  int m_failuresLeft;
  std::string m_code;
};

// Plays both ends of a folder request. The gateway uses client, the worker uses the fixture's
// backend, and the two meet only through documents and callables on the shared server, so a
// gateway call finishes once the worker has answered its request.
class HostFolderTest : public HostGatewayTest, protected SourceEnvironment {
 protected:
  // The launch must be registered before the worker is built from it, and the client signed in
  // before a test uses the gateway, whose requests belong to the account.
  void SetUp() override {
    HostGatewayTest::SetUp();
    identity.emplace(registeredLaunch());
    runTask(client->authentication().signInWithCustomToken(customToken(kAccount)));
    worker = makeWorker(*identity);
    worker->start();
  }
  // The worker uses the base fixture's services, so it is stopped before they are torn down. Some
  // tests have disposed it already, so a second dispose has to be harmless.
  void TearDown() override {
    runTask(worker->dispose());
    HostGatewayTest::TearDown();
  }

  // Builds a worker without starting it. The attach callback notes its arguments in attached and
  // does nothing else; it captures the fixture, so the worker must be disposed before the fixture
  // goes. Without a functions argument, completions go through the recorded callables.
  std::shared_ptr<RivuHostFolderWorker> makeWorker(
      const RivuHostLaunchIdentity& launch,
      std::shared_ptr<CallableFunctions> functions = nullptr) {
    return std::make_shared<RivuHostFolderWorker>(
        kAccount, launch,
        [this](std::string organizationId, std::string repositoryId) -> QCoro::Task<void> {
          attached.emplace_back(std::move(organizationId), std::move(repositoryId));
          co_return;
        },
        RivuHostFolderWorker::Services{backend->services().documents,
                                       functions ? functions : recorded, runner},
        clock);
  }
  // Without an argument the gateway may use any host of the account; with a host id it is tied to
  // that host.
  std::shared_ptr<RivuHostFolderGatewayImpl> makeGateway(
      std::optional<std::string> connected = std::nullopt) {
    return std::make_shared<RivuHostFolderGatewayImpl>(
        RivuHostFolderGatewayImpl::Services{client->services().authentication,
                                            client->services().documents,
                                            client->services().functions},
        clock, kOrganization, std::move(connected));
  }

  static std::string requestPath(const std::string& id) {
    return "ostrel/v2/accounts/" + std::string(kAccount) + "/hostFolderRequests/" + id;
  }
  // Request documents left behind (the client deletes each one it used).
  std::size_t openRequests() {
    // A trusted query on the server, so the count does not depend on who is signed in or on what a
    // client is allowed to read.
    const Query all(
        CollectionReference("ostrel/v2/accounts/" + std::string(kAccount) + "/hostFolderRequests"));
    return server->documents()->queryTrusted(all).size();
  }
  // A request the current worker would accept: addressed to this host and launch, and valid for
  // another 60,000 ms. Entries in extra overwrite the defaults, so {"path", "relative"} yields a
  // list request that is wrong in its path alone.
  Value pendingRequest(const Value& extra) {
    Value request{{"state", "pending"},
                  {"hostId", identity->hostId()},
                  {"hostSessionId", identity->sessionId()},
                  {"expiresAtMillis", clock.now().millisecondsSinceEpoch() + 60'000},
                  {"action", "list"},
                  {"path", temp.path().string()},
                  {"organizationId", kOrganization}};
    for (const auto& [key, value] : extra.items()) request[key] = value;
    return request;
  }

  // Member order matters here: the gateway's initializer calls makeGateway, which reads client, so
  // client has to be declared first.
  std::shared_ptr<Backend> client = connectEmbeddedBackend(server, clock, clientOptions());
  std::optional<RivuHostLaunchIdentity> identity;
  std::shared_ptr<RivuHostFolderWorker> worker;
  std::shared_ptr<RivuHostFolderGatewayImpl> gateway = makeGateway();
  std::vector<std::pair<std::string, std::string>> attached;
};

TEST_F(HostFolderTest, AFolderOfManySubfoldersIsPagedByNameWithHiddenEntriesAndFilesLeftOut) {
  const fs::path big = temp / "big";
  std::vector<std::string> names;
  for (int i = 0; i < 247; ++i) {
    char name[16];
    // Numbers run downwards, from dir-246 to dir-000, so the order of creation cannot pass for the
    // sorted order.
    std::snprintf(name, sizeof name, "dir-%03d", 246 - i);
    names.emplace_back(name);
  }
  // These must become two separate folders, so the temporary folder has to lie on a file system
  // that distinguishes case.
  names.insert(names.end(), {"case", "Case"});
  for (const std::string& name : names) fs::create_directories(big / name);
  fs::create_directories(temp / "elsewhere");
  // A link to a folder is listed like a folder, under the link's own path and not the path of its
  // target.
  fs::create_directory_symlink(temp / "elsewhere", big / "link-to-elsewhere");
  names.emplace_back("link-to-elsewhere");
  fs::create_directories(big / ".hidden");
  writeFile(big / "file.txt", "not a folder\n");
  writeFile(big / ".profile", "hidden\n");
  // The expected order uses the listing's own comparison, so it cannot show that comparison to be
  // right; the check that "case" directly follows "Case" does that for the tie.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return RivuHostFolderListing::compareNames(a, b) < 0;
  });
  // 247 numbered folders, the two case variants and the link. The hidden folder and the two files
  // are not counted because they must not appear.
  ASSERT_EQ(names.size(), 250u);

  std::vector<std::string> seen;
  std::vector<std::size_t> pageSizes;
  std::optional<std::string> after;
  do {
    // The first round passes no name and so starts at the beginning; later rounds pass the last
    // name of the page before. The loop's limit of five pages ends the test if paging never stops.
    const RivuHostFolderListing page = runTask(gateway->list(big.string(), after));
    // Answers carry resolved paths, so expectations are made canonical too; the temporary folder
    // may itself be reached through a link.
    EXPECT_EQ(page.path, canonical(big));
    EXPECT_EQ(page.parentPath, canonical(temp.path()));
    pageSizes.push_back(page.folders.size());
    for (const RivuHostFolderEntry& entry : page.folders) {
      seen.push_back(entry.name);
      EXPECT_EQ(entry.path, canonical(big) + "/" + entry.name);
    }
    after = page.nextPageName;
    if (after) {
      EXPECT_EQ(*after, page.folders.back().name);
    }
  } while (after && pageSizes.size() < 5);

  // 250 entries at 100 a page leave 50 for the third, which must then offer no next name.
  EXPECT_EQ(pageSizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(seen, names);
  const auto upper = std::find(seen.begin(), seen.end(), "Case");
  ASSERT_NE(upper, seen.end());
  EXPECT_EQ(*std::next(upper), "case");
  EXPECT_EQ(openRequests(), 0u);
  // No host was selected explicitly; the gateway settled on the one registered launch.
  EXPECT_EQ(gateway->selectedHostId(), identity->hostId());
  EXPECT_EQ(gateway->hostDisplayName(), "build-mac");
  EXPECT_EQ(gateway->hosts(), (std::vector<RivuHostFolderHost>{{identity->hostId(), "build-mac"}}));
}

TEST_F(HostFolderTest, PagingAfterOneOfTwoNamesDifferingInCaseKeepsTheOther) {
  const fs::path folder = temp / "pair";
  fs::create_directories(folder / "Case");
  fs::create_directories(folder / "case");
  // The page starts strictly after the given name. A comparison that ignored case would find the
  // two equal and drop "case" as already shown.
  const RivuHostFolderListing page = runTask(gateway->list(folder.string(), "Case"));
  ASSERT_EQ(page.folders.size(), 1u);
  EXPECT_EQ(page.folders[0].name, "case");
}

TEST_F(HostFolderTest, CreatingAFolderAnswersItsEmptyListingAndRefusesATakenName) {
  const fs::path parent = temp / "parent";
  // Nothing else creates the parent folder, so writing this file has to make it as well.
  writeFile(parent / "taken", "a file\n");

  const RivuHostFolderListing created = runTask(gateway->create("fresh", parent.string()));
  EXPECT_TRUE(fs::is_directory(parent / "fresh"));
  EXPECT_EQ(created.path, canonical(parent / "fresh"));
  EXPECT_EQ(created.parentPath, canonical(parent));
  EXPECT_TRUE(created.folders.empty());
  EXPECT_EQ(created.nextPageName, std::nullopt);

  // A plain file also takes the name, although the message speaks of a folder. The checks that
  // follow make sure it was not replaced and that the failed request was cleaned up too.
  EXPECT_THAT(
      gateway->create("taken", parent.string()),
      FailsWithCode("host-folder-failed", "A folder named \"taken\" already exists there."));
  EXPECT_TRUE(fs::is_regular_file(parent / "taken"));
  EXPECT_EQ(openRequests(), 0u);
}

// Requests come from any device of the account: a new folder's name is one safe segment and
// every folder is an absolute path, checked by the backend and again by the Mac.
TEST_F(HostFolderTest, UnsafeNamesAndRelativePathsAreRefusedOnBothSides) {
  const fs::path parent = temp / "parent";
  fs::create_directories(parent);
  // The last name needs its explicit length: built from the literal alone, the string would end at
  // the zero byte and become the harmless "a".
  const std::vector<std::string> unsafe = {"",          ".",   "..",
                                           "../escape", "a/b", std::string("a\0b", 3)};
  for (const std::string& name : unsafe) {
    // Expecting a CallableError shows that the backend's callable turned the name down; the
    // worker's own refusals are tested further on.
    EXPECT_THAT(gateway->create(name, parent.string()),
                FailsWithCode<CallableError>("invalid-argument"))
        << name;
  }
  EXPECT_THAT(gateway->list("relative/folder"), FailsWithCode<CallableError>("invalid-argument"));
  // A refused call must not leave a request document that the worker could pick up.
  EXPECT_EQ(openRequests(), 0u);

  // A request that reached the Mac anyway is failed there.
  seed(requestPath("planted-name"),
       pendingRequest({{"action", "create"}, {"path", parent.string()}, {"folderName", "../out"}}));
  // Seeding writes straight to the store and skips the callable's checks, leaving the worker as
  // the one to refuse.
  seed(requestPath("planted-path"), pendingRequest({{"path", "relative"}}));
  ASSERT_TRUE(spinUntil([&] {
    return stored(requestPath("planted-name")).value("state", "") == "failed" &&
           stored(requestPath("planted-path")).value("state", "") == "failed";
  }));
  EXPECT_EQ(stored(requestPath("planted-name"))["failure"],
            "Choose a folder name without slashes.");
  EXPECT_EQ(stored(requestPath("planted-path"))["failure"], "The folder path must be absolute.");
  // Joined to the parent folder, "../out" would land beside it, directly in the temporary folder.
  EXPECT_FALSE(fs::exists(temp / "out"));
}

TEST_F(HostFolderTest, OnlyCurrentRequestsOfThisLaunchAreCarriedOut) {
  // Each of these four differs from the acceptable request in a single field, so each tests one
  // condition of the worker.
  seed(requestPath("earlier-session"), pendingRequest({{"hostSessionId", "an-earlier-launch"}}));
  seed(requestPath("other-host"), pendingRequest({{"hostId", "another-mac"}}));
  // One millisecond past its expiry, so already out of time when the worker sees it.
  seed(requestPath("expired"),
       pendingRequest({{"expiresAtMillis", clock.now().millisecondsSinceEpoch() - 1}}));
  seed(requestPath("no-expiry"), pendingRequest({{"expiresAtMillis", "soon"}}));
  // Seeded last: once it is completed, the worker is known to have been at work while the others
  // were present.
  seed(requestPath("current"), pendingRequest(Value::object()));

  ASSERT_TRUE(
      spinUntil([&] { return stored(requestPath("current")).value("state", "") == "completed"; }));
  flushEvents();
  // Ignored means left pending. Marking them failed would also be wrong, since another launch or
  // host may be the one addressed.
  for (const char* ignored : {"earlier-session", "other-host", "expired", "no-expiry"}) {
    EXPECT_EQ(stored(requestPath(ignored)).value("state", ""), "pending") << ignored;
  }
  EXPECT_EQ(stored(requestPath("current"))["result"]["path"], canonical(temp.path()));
}

// The Mac may also take a still-pending request again from a later snapshot; only the timed
// retries are counted here.
TEST_F(HostFolderTest, ACompletionIsRetriedOnPassingFailuresOnly) {
  struct Case {
    std::string code;
    int failures;
    bool retried;       // the delays bring further attempts
    std::string state;  // of the request afterwards
  };
  // With two failures the third attempt succeeds. With three, the first attempt and both timed
  // retries fail, and the request stays pending. The 100 failures of the last case cannot run out,
  // so a retry would show in the count and not as a success.
  const std::vector<Case> cases = {
      {"unavailable", 2, true, "completed"},
      {"deadline-exceeded", 3, true, "pending"},
      {"permission-denied", 100, false, "pending"},
  };
  // The fixture's own worker has working callables and would complete the requests before the
  // flaky one is put to the test.
  runTask(worker->dispose());
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto flaky = std::make_shared<FlakyCompletions>(recorded, c.failures, c.code);
    auto retrying = makeWorker(*identity, flaky);
    retrying->start();
    const std::string id = "retry-" + std::to_string(index++);
    seed(requestPath(id), pendingRequest(Value::object()));
    // The clock may move only after the first attempt has failed; until then there is no retry
    // waiting for it.
    ASSERT_TRUE(spinUntil([&] { return flaky->attempts >= 1; }));
    flushEvents();
    // Includes attempts caused by later snapshots, so that any growth after this point comes from
    // the timed delays.
    const int untimed = flaky->attempts;
    // The clock moves in two steps with a flush between, because the second delay starts only
    // after the second attempt has run and failed.
    advance(std::chrono::milliseconds(500));
    flushEvents();
    advance(std::chrono::milliseconds(1000));
    // The result is not checked here. Where the expected state is pending this returns at once,
    // and the assertion on the state below decides.
    spinUntil([&] { return stored(requestPath(id)).value("state", "") == c.state; },
              std::chrono::seconds(2));
    flushEvents();
    if (c.retried) {
      // A lower bound, since a snapshot may add attempts to the first one and its two retries.
      EXPECT_GE(flaky->attempts, 3);
    } else {
      EXPECT_EQ(flaky->attempts, untimed);
    }
    EXPECT_EQ(stored(requestPath(id)).value("state", ""), c.state);
    runTask(retrying->dispose());
    seed(requestPath(id), Value{{"state", "expired"}});  // out of the next worker's way
  }
}

// A worker whose launch ended answers nothing more, even for work it had started.
TEST_F(HostFolderTest, ADisposedWorkerTakesAndReportsNothing) {
  runTask(worker->dispose());
  EXPECT_FALSE(worker->isListening());
  // Disposal is final: starting again must not bring the listener back.
  worker->start();
  EXPECT_FALSE(worker->isListening());
  seed(requestPath("late"), pendingRequest(Value::object()));
  flushEvents();
  // Proves an absence, so the wait is expected to run out: the request has to remain pending for
  // the full 200 ms.
  EXPECT_FALSE(
      spinUntil([&] { return stored(requestPath("late")).value("state", "") != "pending"; },
                std::chrono::milliseconds(200)));
}

TEST_F(HostFolderTest, AttachingASubfolderRecordsItsWorkTreeAndReadsItBack) {
  const fs::path tree = workTree("tree", {{"app/main.c", "int main;\n"}});
  // The folder given lies inside the work tree. The answer splits it into the tree's root and the
  // remainder "app". Real git runs here, hence the longer time limit.
  const RivuLocalRepositoryInspection inspection =
      runTask(gateway->inspect((tree / "app").string(), "."), std::chrono::seconds(60));
  EXPECT_EQ(inspection.repositoryPath, canonical(tree));
  EXPECT_EQ(inspection.projectRootPath, "app");
  EXPECT_TRUE(inspection.hasGitRepository);

  RivuLocalRepositoryAttachment attachment;
  attachment.repositoryId = "repo-1";
  // Again the subfolder is given, and the recorded checkout must be the root of its tree. The
  // organization is left unset and must be filled in from the gateway.
  attachment.checkoutPath = (tree / "app").string();
  runTask(gateway->attach(attachment), std::chrono::seconds(60));
  // The worker reports the attachment through its callback, once and with the gateway's
  // organization.
  EXPECT_EQ(attached,
            (std::vector<std::pair<std::string, std::string>>{{kOrganization, "repo-1"}}));

  const std::optional<RivuLocalRepositoryAttachment> read = runTask(gateway->read("repo-1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->checkoutPath, canonical(tree));
  EXPECT_EQ(read->organizationId, kOrganization);
  EXPECT_EQ(runTask(gateway->read("repo-2")), std::nullopt);

  // The system's own error text has to survive the trip from the host through the request to the
  // client.
  EXPECT_THAT(gateway->inspect((temp / "missing").string(), "."),
              FailsWithCode("host-folder-failed", HasSubstr("No such file or directory")));
}

TEST_F(HostFolderTest, TheConnectedHostIsTheOnlyOneOffered) {
  const auto connected = makeGateway(identity->hostId());
  EXPECT_THAT([&] { connected->selectHost("another-mac"); },
              ThrowsCode("invalid_state", "Change the connected host in Settings."));
  EXPECT_EQ(connected->selectedHostId(), identity->hostId());
  // Selecting the host it is already tied to is allowed and must not throw.
  connected->selectHost(identity->hostId());

  // Tied to a host with no registered launch, the gateway must not fall back to the one that is
  // available: listing fails and no host is offered.
  const auto elsewhere = makeGateway("another-mac");
  EXPECT_THAT(elsewhere->list(temp.path().string()),
              FailsWithCode<CallableError>("failed-precondition"));
  EXPECT_TRUE(elsewhere->hosts().empty());
}

TEST_F(HostFolderTest, ASignedOutClientIsAskedToSignIn) {
  runTask(client->authentication().signOut());
  // The sign-in message comes with the same code that selectHost uses when it refuses a change.
  EXPECT_THAT(gateway->list(std::nullopt),
              FailsWithCode("invalid_state", "Sign in to choose a Mac folder."));
}

// Request documents are the backend's to write: a client reads and deletes only its own.
TEST_F(HostFolderTest, ClientsMayOnlyReadAndDeleteTheirOwnRequests) {
  DocumentStore& documents = client->documents();
  const DocumentReference own(requestPath("own"));
  EXPECT_THAT(documents.set(own, documentDataFromValue(pendingRequest(Value::object()))),
              FailsWithCode("permission-denied"));
  // Put in place by the server, as the client may not write it; the update below then tries to
  // reopen a completed request.
  seed(requestPath("own"), Value{{"state", "completed"}, {"result", Value::object()}});
  EXPECT_THAT(documents.update(own, FieldUpdates{{FieldPath::fromDotted("state"),
                                                  BackendValue(std::string("pending"))}}),
              FailsWithCode("permission-denied"));
  // Asks the server, so the access rules decide and not a copy the client might hold.
  EXPECT_TRUE(runTask(documents.get(own, Source::Server)).exists());
  runTask(documents.remove(own));
  EXPECT_TRUE(stored(requestPath("own")).is_null());

  seed("ostrel/v2/accounts/someone-else/hostFolderRequests/theirs", Value{{"state", "pending"}});
  const DocumentReference theirs("ostrel/v2/accounts/someone-else/hostFolderRequests/theirs");
  // Reading and deleting are tried separately, as a right to one does not imply a right to the
  // other.
  EXPECT_THAT(documents.get(theirs, Source::Server), FailsWithCode("permission-denied"));
  EXPECT_THAT(documents.remove(theirs), FailsWithCode("permission-denied"));
}

TEST_F(HostFolderTest, OnlyTheAddressedLaunchMayCompleteARequest) {
  // The request belongs to an earlier launch, while the proof in the payload is that of the
  // current one.
  seed(requestPath("addressed"), pendingRequest({{"hostSessionId", "an-earlier-launch"}}));
  Value payload{{"requestId", "addressed"},
                {"hostId", identity->hostId()},
                {"hostSessionId", identity->sessionId()},
                {"hostProof", identity->hostProof()},
                {"result", Value::object()},
                {"failure", nullptr}};
  // The caller gives its true session, which is not the one the request names.
  EXPECT_THAT(client->functions().call("completeHostFolderOperation", payload),
              FailsWithCode<CallableError>("permission-denied"));
  // Now the session matches the request, but it is not the launch registered for this host, so the
  // refusal has a different code.
  payload["hostSessionId"] = "an-earlier-launch";
  EXPECT_THAT(client->functions().call("completeHostFolderOperation", payload),
              FailsWithCode<CallableError>("failed-precondition"));
  payload["hostSessionId"] = identity->sessionId();
  // The session is the current one again, this time with a proof that is not the launch's own.
  payload["hostProof"] = std::string(43, 'A');
  payload["requestId"] = "addressed";
  EXPECT_THAT(client->functions().call("completeHostFolderOperation", payload),
              FailsWithCode<CallableError>("permission-denied"));
  // None of the three refused calls may have changed the request.
  EXPECT_EQ(stored(requestPath("addressed")).value("state", ""), "pending");
}

}  // namespace
}  // namespace trevix::test
