#pragma once

// The proposal action journal: one compact JSON file per action in a per-account folder, written
// through "<key>.json.pending" and renamed over "<key>.json", read back at start-up and removed on
// acknowledgement. Every write, remove and read of every store of an engine runs on one chain
// (the engine's SerialQueue), so a remove never overtakes a write of the same key and a read sees
// every write requested before it. File work runs off the loop.
//
// Lifetime: a cheap value; each operation copies what it needs into its job on the chain, and a
// job accepted by the chain finishes even when the store and its caller are gone.

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class SerialQueue;

class RivuProposalActionStore {
 public:
  static constexpr std::string_view kFolderName = "client_proposal_actions";
  // Code of an invalid key.
  static constexpr std::string_view kFormatError = "format_error";
  using Log = std::function<void(const std::string&)>;

  // `root` is the application support folder (defaultRoot() in the application).
  RivuProposalActionStore(std::string accountUid, std::filesystem::path root,
                          std::shared_ptr<SerialQueue> chain, Log log = {});

  // TREVIX_RIVU_APPLICATION_SUPPORT_DIRECTORY when set, else the platform's application support
  // folder of the product.
  static std::filesystem::path defaultRoot();

  // "<root>/client_proposal_actions/<sha256 hex of the uid>".
  const std::filesystem::path& accountFolder() const { return m_folder; }

  // Exactly 64 lower-case hexadecimal digits.
  static bool isValidKey(std::string_view key);

  // Atomically replaces the entry. Fails with kFormatError "Invalid proposal journal identity."
  // for an invalid key before the file system is touched.
  QCoro::Task<void> write(std::string key, std::string json) const;
  // Key to text of every readable entry; a pending write whose entry is missing is taken when it
  // parses as JSON. Files whose names are no valid key are skipped and logged: one stray file
  // must not keep every other action of the account from running.
  QCoro::Task<std::map<std::string, std::string>> readAll() const;
  // Deletes the pending file and the entry.
  QCoro::Task<void> remove(std::string key) const;

 private:
  std::filesystem::path m_folder;
  std::shared_ptr<SerialQueue> m_chain;
  Log m_log;
};

}  // namespace trevix
