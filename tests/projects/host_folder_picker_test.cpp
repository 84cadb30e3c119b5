// The host folder picker's state against the embedded backend: a host's folder worker serves a
// temporary tree, and the picker on another client of the same account lists it page by page,
// creates folders and switches hosts.

#include "projects/host_folders/host_folder_provider_impl.h"

#include "gateway/source/rivu_host_folder_gateway_impl.h"
#include "gateway/source/rivu_host_folder_worker.h"
#include "support/error_matchers.h"
#include "support/host_gateway_fixture.h"
#include "support/source_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace trevix::test {
namespace {

namespace fs = std::filesystem;

// Joins two clients of one account: the inherited host side, which launches and serves folders
// through the worker, and a second client that the picker reads through. Each test body therefore
// exercises the whole route from picker to gateway to worker and back, with real directories below
// the temporary tree as the expected data.
class HostFolderPickerTest : public HostGatewayTest, protected SourceEnvironment {
 protected:
  // Order matters here: the launch identity and the second client's sign-in come first, because
  // the worker is built from that identity and the picker's gateway uses that client's
  // authentication. The worker is started before the picker exists, so a load made by a test body
  // has a host to answer it.
  void SetUp() override {
    HostGatewayTest::SetUp();
    identity.emplace(registeredLaunch());
    runTask(client->authentication().signInWithCustomToken(customToken(kAccount)));
    worker = std::make_shared<RivuHostFolderWorker>(
        kAccount, *identity,
        [](std::string, std::string) -> QCoro::Task<void> { co_return; },
        RivuHostFolderWorker::Services{backend->services().documents, recorded, runner}, clock);
    worker->start();
    picker = HostFolderProviderImpl::create(folders());
  }
  // Takes things down in the reverse order of SetUp. The worker's dispose is a task, so it is run
  // to its end before the base fixture is torn down.
  void TearDown() override {
    picker->dispose();
    runTask(worker->dispose());
    HostGatewayTest::TearDown();
  }
  // Builds a gateway over the second client's services, never the host's own. Without an argument
  // the picker is not tied to a host; passing a host id fixes it to that one, which the last test
  // relies on.
  std::shared_ptr<RivuHostFolderGatewayImpl> folders(
      std::optional<std::string> connected = std::nullopt) {
    return std::make_shared<RivuHostFolderGatewayImpl>(
        RivuHostFolderGatewayImpl::Services{client->services().authentication,
                                            client->services().documents,
                                            client->services().functions},
        clock, kOrganization, std::move(connected));
  }
  std::vector<std::string> listedNames() const {
    std::vector<std::string> names;
    for (const RivuHostFolderEntry& entry : picker->folders()) names.push_back(entry.name);
    return names;
  }

  // Built while the fixture is constructed, so it already exists when SetUp signs in through it.
  std::shared_ptr<Backend> client = connectEmbeddedBackend(server, clock, clientOptions());
  std::optional<RivuHostLaunchIdentity> identity;
  std::shared_ptr<RivuHostFolderWorker> worker;
  std::shared_ptr<HostFolderProviderImpl> picker;
};

TEST_F(HostFolderPickerTest, AFolderIsListedPageByPageAndTheHostsHomeFirst) {
  const fs::path tree = temp / "tree";
  // 130 folders fill one page of 100 and leave 30 for the second. The zero-padded numbers make
  // name order equal to numeric order, so the hundredth entry is dir-099 and the last is dir-129.
  for (int i = 0; i < 130; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "dir-%03d", i);
    fs::create_directories(tree / name);
  }
  fs::create_directories(home() / "Projects");

  // No path means the host's home folder, and the path is reported back in its canonical form.
  runTask(picker->load(std::nullopt));
  EXPECT_EQ(picker->path(), canonical(home()));
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"Projects"}));
  EXPECT_EQ(picker->hostDisplayName(), "build-mac");

  // The listener is added after the first load, so the count covers the second load alone.
  int notified = 0;
  picker->addListener([&] { ++notified; });
  runTask(picker->load(tree.string()));
  EXPECT_EQ(picker->folders().size(), 100u);
  // The cursor for the next page is the name of the last entry listed so far, not an offset;
  // loadMore continues after it and appends to the rows already held.
  EXPECT_EQ(picker->nextPageName(), "dir-099");
  EXPECT_GE(notified, 2);  // loading, then loaded

  runTask(picker->loadMore());
  EXPECT_EQ(picker->folders().size(), 130u);
  EXPECT_EQ(picker->folders().back().name, "dir-129");
  EXPECT_EQ(picker->nextPageName(), std::nullopt);
  EXPECT_EQ(picker->path(), canonical(tree));
  // Nothing more to load.
  runTask(picker->loadMore());
  EXPECT_EQ(picker->folders().size(), 130u);
}

TEST_F(HostFolderPickerTest, AFailedListingKeepsThePreviousFolderForRetry) {
  fs::create_directories(temp / "kept" / "child");
  runTask(picker->load((temp / "kept").string()));
  // This folder was never created, so the listing fails on the host. The failure is recorded
  // beside the earlier path and rows instead of replacing them, and loading has to end as well.
  runTask(picker->load((temp / "vanished").string()));
  EXPECT_NE(picker->failure(), nullptr);
  EXPECT_EQ(picker->path(), canonical(temp / "kept"));
  EXPECT_EQ(listedNames(), (std::vector<std::string>{"child"}));
  EXPECT_FALSE(picker->loading());
}

TEST_F(HostFolderPickerTest, ANewFolderIsCreatedAndListedAndUnsafeNamesNeverLeave) {
  fs::create_directories(temp / "parent" / "taken");
  runTask(picker->load((temp / "parent").string()));
  picker->beginCreateFolder();
  EXPECT_TRUE(picker->showingCreateForm());

  // The worker's recorded operations are counted before the bad names are tried, so an unchanged
  // count shows that the refusal came from the picker. The explicit length of 3 keeps the null
  // byte inside the last name; built from a plain literal it would end at the null and become the
  // acceptable name "a".
  const std::size_t callsBefore = recorded->calls.size();
  for (const std::string& name :
       std::vector<std::string>{"..", "../escape", "a/b", std::string("a\0b", 3)}) {
    picker->editNewFolderName(name);
    runTask(picker->createFolder());
    EXPECT_NE(picker->createFailure(), nullptr) << name;
    EXPECT_TRUE(picker->showingCreateForm());
  }
  // Refused here, before any host operation was asked for.
  EXPECT_EQ(recorded->calls.size(), callsBefore);
  EXPECT_FALSE(fs::exists(temp / "escape"));

  picker->editNewFolderName("   ");
  runTask(picker->createFolder());
  EXPECT_FALSE(picker->creatingFolder());

  // This name passes the picker's own rules and fails only because the folder exists on disk. The
  // typed text stays in the form so that it can be corrected.
  picker->editNewFolderName("taken");
  runTask(picker->createFolder());
  EXPECT_NE(picker->createFailure(), nullptr);
  EXPECT_EQ(picker->newFolderName(), "taken");

  // Blanks around the name are cut, giving "fresh". Success also moves the picker into the new,
  // empty folder, closes the form and clears its text and the earlier failure.
  picker->editNewFolderName("  fresh ");
  runTask(picker->createFolder());
  EXPECT_EQ(picker->createFailure(), nullptr);
  EXPECT_TRUE(fs::is_directory(temp / "parent" / "fresh"));
  EXPECT_EQ(picker->path(), canonical(temp / "parent" / "fresh"));
  EXPECT_TRUE(picker->folders().empty());
  EXPECT_FALSE(picker->showingCreateForm());
  EXPECT_EQ(picker->newFolderName(), "");
}

TEST_F(HostFolderPickerTest, AFixedConnectedHostCannotBeSwitchedAwayFrom) {
  // TearDown disposes only the picker held at that time, so the one from SetUp is disposed before
  // it is replaced.
  picker->dispose();
  picker = HostFolderProviderImpl::create(folders(identity->hostId()));
  fs::create_directories(temp / "start");
  runTask(picker->load((temp / "start").string()));
  ASSERT_EQ(picker->hosts().size(), 1u);
  EXPECT_THAT(picker->selectHost("another-mac"),
              FailsWithCode<Error>(::testing::_, "Change the connected host in Settings."));
  EXPECT_EQ(picker->path(), canonical(temp / "start"));

  // The connected host itself may be chosen: its home is listed again.
  runTask(picker->selectHost(identity->hostId()));
  EXPECT_EQ(picker->path(), canonical(home()));
}

}  // namespace
}  // namespace trevix::test
