/*
 * Reads and adds keyring items by running one QtKeychain job per step and turning its outcome into
 * a SecretRead or SecretAdd. Each job races a timer, and whichever comes first settles the awaited
 * outcome. An add is a read followed by a write, the write running only when the read found no
 * item. Failures carry a readable sentence, a status number and a flag that tells an absent
 * keyring from one that merely failed.
 */
#include "platform/host/qt_keychain_host_secret_store.h"

#include "base/async/future.h"
#include "base/clock.h"

#include <qt6keychain/keychain.h>

namespace trevix {

namespace {

struct JobOutcome {
  bool answered = false;  // false: the time-out came first
  QKeychain::Error error = QKeychain::NoError;
  std::string errorText;
  QByteArray data;
};

// Starts `job` and waits for its answer, bounded by `timeout`. The job deletes itself once it
// finishes, also when it answers after the time-out.
QCoro::Task<JobOutcome> runJob(Clock& clock, QKeychain::Job* job, Duration timeout) {
  job->setAutoDelete(true);
  // Without this QtKeychain may be allowed to keep the secret in plain settings when no backend is
  // found; off, such a call fails with an error instead.
  job->setInsecureFallback(false);
  Completer<JobOutcome> done;
  // Connected before start() so that no answer is missed. The completer is captured by value
  // because the job can finish after a time-out, when this coroutine's frame is already gone.
  QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* finished) {
    JobOutcome outcome;
    outcome.answered = true;
    outcome.error = finished->error();
    outcome.errorText = finished->errorString().toStdString();
    if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) {
      outcome.data = reader->binaryData();
    }
    done.tryComplete(std::move(outcome));
  });
  const auto timer = clock.singleShot(timeout, [done] { done.tryComplete(JobOutcome{}); });
  job->start();
  co_return co_await done.future();
}

// No keyring runs here: QtKeychain found no backend to use, or the session bus has no Secret
// Service and none that it could start.
bool keyringMissing(const JobOutcome& outcome) {
  // Silence is not absence: a keyring that is slow, or waits for the user to unlock it, must not
  // be reported as missing.
  if (!outcome.answered) return false;
  if (outcome.error == QKeychain::NoBackendAvailable) return true;
  // Only the catch-all error needs its text searched; a specific one, such as a denied access,
  // comes from a keyring that does run.
  if (outcome.error != QKeychain::OtherError) return false;
  const std::string& text = outcome.errorText;
  return text.find("org.freedesktop.secrets") != std::string::npos ||
         text.find("ServiceUnknown") != std::string::npos ||
         text.find("not provided by any .service files") != std::string::npos;
}

// Builds the sentence for a failed job. An unanswered job has no error text to add; otherwise the
// text is appended when there is one, so "locked" gives "The user's keyring is not reachable:
// locked."
std::string unreachable(const JobOutcome& outcome) {
  if (!outcome.answered) return "The user's keyring did not answer in time.";
  if (keyringMissing(outcome)) {
    std::string text =
        "The user's keyring is missing: no Secret Service (org.freedesktop.secrets) runs on the "
        "session bus";
    if (!outcome.errorText.empty()) text += " (" + outcome.errorText + ")";
    return text + ".";
  }
  std::string text = "The user's keyring is not reachable";
  if (!outcome.errorText.empty()) text += ": " + outcome.errorText;
  return text + ".";
}

}  // namespace

QtKeychainHostSecretStore::QtKeychainHostSecretStore(Clock& clock, std::string service,
                                                     Duration timeout)
    : m_clock(clock), m_service(std::move(service)), m_timeout(timeout) {}

QCoro::Task<SecretRead> QtKeychainHostSecretStore::read(std::string account) {
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(m_service));
  job->setKey(QString::fromStdString(account));
  const JobOutcome outcome = co_await runJob(m_clock, job, m_timeout);
  if (outcome.answered && outcome.error == QKeychain::NoError) {
    co_return SecretRead{SecretRead::Kind::Found, outcome.data.toStdString(), {}, 0};
  }
  if (outcome.answered && outcome.error == QKeychain::EntryNotFound) {
    co_return SecretRead{SecretRead::Kind::Missing, {}, {}, 0};
  }
  // All else is a failure, a time-out included, which has no QtKeychain error and so carries
  // status -1.
  co_return SecretRead{SecretRead::Kind::Failed,
                       {},
                       unreachable(outcome),
                       outcome.answered ? static_cast<int>(outcome.error) : -1,
                       keyringMissing(outcome)};
}

QCoro::Task<SecretAdd> QtKeychainHostSecretStore::add(std::string account, std::string value) {
  // Copied before the first suspension, so that the write further down reads no member of the
  // store after it.
  Clock& clock = m_clock;
  const std::string service = m_service;
  const Duration timeout = m_timeout;
  // A keyring write replaces an existing item, so the add-only rule rests on this read coming
  // first.
  const SecretRead existing = co_await read(account);
  if (existing.kind == SecretRead::Kind::Found) {
    co_return SecretAdd{SecretAdd::Kind::Duplicate, "The item already exists.", 0};
  }
  // After a failed read it is unknown whether an item exists, so nothing is written and the read's
  // own error is passed on.
  if (existing.kind == SecretRead::Kind::Failed) {
    co_return SecretAdd{SecretAdd::Kind::Failed, existing.error, existing.status,
                        existing.keyringMissing};
  }
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service));
  job->setKey(QString::fromStdString(account));
  job->setBinaryData(QByteArray::fromStdString(value));
  const JobOutcome outcome = co_await runJob(clock, job, timeout);
  if (outcome.answered && outcome.error == QKeychain::NoError) {
    co_return SecretAdd{SecretAdd::Kind::Stored, {}, 0};
  }
  co_return SecretAdd{SecretAdd::Kind::Failed, unreachable(outcome),
                      outcome.answered ? static_cast<int>(outcome.error) : -1,
                      keyringMissing(outcome)};
}

}  // namespace trevix
