/*
 * Answers queries from public fields and records requested actions as strings, so a test arranges
 * a state, calls notify() and checks what was asked for. The fields are independent: actions do
 * not change them, and setting `selectedId` leaves `selected` as it was. Writing a field is silent
 * until notify() is called.
 */
#pragma once

// A hosts provider whose state the test sets field by field; its actions are recorded, and
// notify() tells the listeners as the real one does after a change.

#include "base/async/future.h"
#include "shell/hosts/hosts_provider.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {

class FakeHostsProvider final : public HostsProvider {
 public:
  void notify() { notifyListeners(); }

  void start() override { actions.push_back("start"); }
  // Completes at once, leaves `connected` alone and, unlike start(), adds no entry to `actions`.
  Future<void> connect() override { return Future<void>::ready(); }
  std::vector<RivuHostIdentity> availableHosts() const override { return available; }
  std::optional<RivuHostIdentity> connectedHost() const override { return connected; }
  std::optional<std::string> selectedHostId() const override { return selectedId; }
  void dispose() override { Listenable::dispose(); }

  bool canHost() const override { return hostable; }
  bool isHosting() const override { return hosting; }
  bool needsChoice() const override { return choiceNeeded; }
  bool isLoading() const override { return loading; }
  bool isChangingMode() const override { return changingMode; }
  bool isSavingMode() const override { return savingMode; }
  bool isSelectingHost() const override { return selecting; }
  bool isRetryingDiscovery() const override { return retryingDiscovery; }
  std::vector<RivuHostIdentity> otherHosts() const override { return others; }
  std::optional<RivuHostIdentity> selectedHost() const override { return selected; }
  std::exception_ptr initializationFailure() const override { return initialization; }
  std::exception_ptr modeFailure() const override { return mode; }
  std::exception_ptr discoveryFailure() const override { return discovery; }
  std::exception_ptr availabilityFailure() const override { return availability; }
  std::exception_ptr connectionFailure() const override { return connection; }

  QCoro::Task<void> retry() override {
    actions.push_back("retry");
    co_return;
  }
  // Records the choice without applying it: true adds "choose host", yet isHosting() keeps
  // returning the old value until the test sets `hosting`.
  QCoro::Task<void> chooseHosting(bool enabled) override {
    actions.push_back(enabled ? "choose host" : "choose client");
    co_return;
  }
  // For the id "h1" the entry is "select h1"; an id that is not among the listed hosts is recorded
  // just the same.
  QCoro::Task<void> selectHost(std::string hostId) override {
    actions.push_back("select " + hostId);
    co_return;
  }
  QCoro::Task<void> retryDiscovery() override {
    actions.push_back("retry discovery");
    co_return;
  }

  // Fills id, name and platform; other members keep their defaults.
  static RivuHostIdentity host(std::string id, std::string name) {
    RivuHostIdentity made;
    made.id = std::move(id);
    made.displayName = std::move(name);
    made.platform = "macos";
    return made;
  }

  // The defaults describe a device that can host but does not, with no host selected and no work
  // in progress.
  bool hostable = true;
  bool hosting = false;
  bool changingMode = false;
  std::optional<RivuHostIdentity> selected;
  std::optional<RivuHostIdentity> connected;
  bool choiceNeeded = false;
  bool loading = false;
  bool savingMode = false;
  bool selecting = false;
  bool retryingDiscovery = false;
  std::vector<RivuHostIdentity> others;
  std::vector<RivuHostIdentity> available;
  std::optional<std::string> selectedId;
  // These pointers start out null, which stands for no failure.
  std::exception_ptr initialization;
  std::exception_ptr mode;
  std::exception_ptr discovery;
  std::exception_ptr availability;
  std::exception_ptr connection;
  // One list for the different actions, so their relative order can be checked too.
  std::vector<std::string> actions;
};

}  // namespace trevix::test
