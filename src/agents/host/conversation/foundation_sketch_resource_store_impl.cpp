/*
 * Leaves small JSON receipts on disk while a sketch is in use, and later turns them into clean-up
 * work once the sketch is reported deleted. Both entry points only queue work: remember checks its
 * identifiers before queueing, recover hands over a static pass, and the shared chain runs them
 * one after another. The pass never opens a receipt; it takes the organization, project and sketch
 * from the folder names and the message or thread from the file name, so the names written here
 * and the patterns that read them must change together. A receipt is deleted after the thing it
 * names, which leaves failed work to be found again.
 */
#include "agents/host/conversation/foundation_sketch_resource_store_impl.h"

#include "agents/turns/foundation_conversation_attachment_store_impl.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace trevix {

namespace {

using Store = FoundationSketchResourceStoreImpl;

// The optional ".writing" ending also accepts a temporary file whose rename never happened:
// "message-m1.json.writing" gives "m1" just as "message-m1.json" does. Its content may be cut
// short, but the name is enough for the pass.
const text::Regex& sketchMessageReceiptPattern() {
  static const text::Regex pattern(R"(^message-(.+)\.json(?:\.writing)?$)");  // immutable
  return pattern;
}

// The first group ends at the first hyphen and the second takes the rest, hyphens included:
// "thread-claude-ab-12.json" gives provider "claude" and thread "ab-12".
const text::Regex& sketchThreadReceiptPattern() {
  static const text::Regex pattern(R"(^thread-([^-]+)-(.+)\.json(?:\.writing)?$)");  // immutable
  return pattern;
}

// The folders right below `parent`, by name; links are not followed.
std::vector<std::filesystem::path> sketchSubfolders(const std::filesystem::path& parent) {
  // The whole list is read before the caller acts on it, so folders removed during the pass do not
  // disturb a running directory iteration. Sorting makes the order of a pass repeatable.
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end;
       it.increment(error)) {
    if (it->symlink_status().type() == std::filesystem::file_type::directory) {
      folders.push_back(it->path());
    }
  }
  // A failed open or step makes the loop stop just like the end of the folder, so the error is
  // checked here to keep a partial list from passing as complete.
  if (error) throw Error("sketch_resources_unreadable", "A sketch resource folder is unreadable.");
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Takes regular files alone, judged without following links; like the folder list it is complete
// and sorted before the first receipt is deleted.
std::vector<std::filesystem::path> sketchReceiptFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->symlink_status().type() == std::filesystem::file_type::regular) {
      files.push_back(it->path());
    }
  }
  if (error) throw Error("sketch_resources_unreadable", "A sketch resource folder is unreadable.");
  std::sort(files.begin(), files.end());
  return files;
}

// A folder that is already gone counts as done, so a pass can repeat work that an earlier one
// finished without deleting its receipt. A link given as the folder is removed itself, not what it
// points to.
void removeSketchFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::symlink_status(folder, error).type() ==
      std::filesystem::file_type::not_found) {
    return;
  }
  std::filesystem::remove_all(folder, error);
  if (error)
    throw Error("sketch_resources_unremovable", "A cached sketch folder could not be removed.");
}

// The pass goes on after a failure; the first one is what the pass reports at its end.
struct SketchPassFailures {
  // Stays null while nothing has failed. note() has to be called from inside a catch block,
  // because std::current_exception is null elsewhere.
  std::exception_ptr first;
  void note() {
    if (!first) first = std::current_exception();
  }
};

}  // namespace

Store::FoundationSketchResourceStoreImpl(std::filesystem::path cacheRoot,
                                         std::shared_ptr<SerialQueue> chain)
    : m_cacheRoot(std::move(cacheRoot)), m_chain(std::move(chain)) {}

std::filesystem::path Store::root() const {
  return m_cacheRoot / kFolderName;
}

Future<void> Store::serialize(std::function<QCoro::Task<void>()> operation) {
  return m_chain->enqueue(std::move(operation));
}

void Store::writeReceipt(const std::filesystem::path& path, const Value& map) {
  // The temporary file lies in the same folder as the receipt, so the rename stays on one file
  // system and replaces an older receipt of the same name in one step.
  const std::filesystem::path writing = path.string() + ".writing";
  {
    // The inner scope closes the stream before the rename. The state is tested after the flush,
    // since a full disk may show up only when the buffered text is written out.
    std::ofstream out(writing, std::ios::binary | std::ios::trunc);
    out << toJson(map);
    out.flush();
    if (!out) throw Error("sketch_receipt_unwritable", "A sketch receipt could not be written.");
  }
  std::error_code error;
  std::filesystem::rename(writing, path, error);
  if (error) throw Error("sketch_receipt_unwritable", "A sketch receipt could not be written.");
}

Future<void> Store::remember(std::string organizationId, std::string projectId,
                             std::string sketchId, std::optional<std::string> messageId,
                             std::optional<std::string> provider,
                             std::optional<std::string> threadId) {
  std::filesystem::path folder;
  // The identifiers become path segments and file names, so they are checked before any path is
  // built. A refusal comes back as a failed future, not as an exception from the call, and nothing
  // is queued.
  try {
    for (const std::string* identity : {&organizationId, &projectId, &sketchId}) {
      FoundationConversationAttachmentStoreImpl::safeSegment(*identity, "resource identity");
    }
    if (messageId) FoundationConversationAttachmentStoreImpl::safeSegment(*messageId, "messageId");
    // Provider and thread count as a pair: with just one of them given, neither is checked and no
    // thread receipt is written.
    if (provider && threadId) {
      FoundationConversationAttachmentStoreImpl::safeSegment(*provider, "provider");
      FoundationConversationAttachmentStoreImpl::safeSegment(*threadId, "threadId");
    }
    folder = root() / organizationId / projectId / sketchId;
  } catch (...) {
    return Future<void>::failed(std::current_exception());
  }
  // Everything is captured by value because the work may run after the caller's strings, or the
  // store itself, are gone. Remembering the same message or thread again rewrites the same file.
  return serialize([folder, messageId, provider, threadId]() -> QCoro::Task<void> {
    std::filesystem::create_directories(folder);
    if (messageId) {
      Value receipt = Value::object();
      receipt["messageId"] = *messageId;
      writeReceipt(folder / ("message-" + *messageId + ".json"), receipt);
    }
    if (provider && threadId) {
      Value receipt = Value::object();
      receipt["provider"] = *provider;
      receipt["threadId"] = *threadId;
      writeReceipt(folder / ("thread-" + *provider + "-" + *threadId + ".json"), receipt);
    }
    co_return;
  });
}

Future<void> Store::recover(Recovery recovery) {
  // Copies the cache root instead of capturing the store, so a queued pass does not depend on the
  // store's lifetime.
  return serialize([cacheRoot = m_cacheRoot, recovery = std::move(recovery)]() {
    return recoverPass(cacheRoot, recovery);
  });
}

QCoro::Task<void> Store::recoverPass(std::filesystem::path cacheRoot, Recovery recovery) {
  SketchPassFailures failures;
  const std::filesystem::path attachments =
      cacheRoot / FoundationConversationAttachmentStoreImpl::kFolderName;

  // Cached attachments lie under organization, project and message, so the three folder names are
  // the arguments of the lookup. A failed lookup or removal is noted and the next message follows.
  if (recovery.includeLegacyAttachments && std::filesystem::is_directory(attachments)) {
    for (const auto& organization : sketchSubfolders(attachments)) {
      for (const auto& project : sketchSubfolders(organization)) {
        for (const auto& message : sketchSubfolders(project)) {
          try {
            const bool deleted = co_await recovery.isMessageDeleted(
                organization.filename().string(), project.filename().string(),
                message.filename().string());
            if (deleted) removeSketchFolder(message);
          } catch (...) {
            failures.note();
          }
        }
      }
    }
  }

  const std::filesystem::path receipts = cacheRoot / kFolderName;
  if (std::filesystem::is_directory(receipts)) {
    for (const auto& organization : sketchSubfolders(receipts)) {
      for (const auto& project : sketchSubfolders(organization)) {
        for (const auto& sketch : sketchSubfolders(project)) {
          // Stays false when the lookup throws, so a sketch whose state is unknown keeps its
          // receipts.
          bool deleted = false;
          try {
            deleted = co_await recovery.isSketchDeleted(organization.filename().string(),
                                                        project.filename().string(),
                                                        sketch.filename().string());
          } catch (...) {
            failures.note();
          }
          if (!deleted) continue;
          for (const auto& receipt : sketchReceiptFiles(sketch)) {
            const std::string name = receipt.filename().string();
            try {
              if (const auto thread = sketchThreadReceiptPattern().firstMatch(name)) {
                // Awaited before the receipt is removed below: if retiring throws, the receipt
                // survives and a later pass tries the thread again.
                co_await recovery.retireThread(thread->groups[1].value_or(std::string()),
                                               thread->groups[2].value_or(std::string()));
              } else if (const auto message = sketchMessageReceiptPattern().firstMatch(name)) {
                // The id was read from a file name and is about to name a folder that is deleted
                // with all its content, so it passes the same segment check as in remember.
                const std::string messageId =
                    FoundationConversationAttachmentStoreImpl::safeSegment(
                        message->groups[1].value_or(std::string()), "messageId");
                removeSketchFolder(attachments / organization.filename() / project.filename() /
                                   messageId);
              } else {
                // A file that matches neither pattern is left where it is, since the removal below
                // is skipped as well.
                continue;
              }
              std::filesystem::remove(receipt);
            } catch (...) {
              failures.note();
            }
          }
        }
      }
    }
  }
  if (failures.first) std::rethrow_exception(failures.first);
}

}  // namespace trevix
