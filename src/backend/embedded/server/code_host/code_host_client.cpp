#include "backend/embedded/server/code_host/code_host_client.h"

#include "backend/api/callable_error.h"
#include "base/async/future.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// Why an exchange gave no response; becomes "unavailable".
struct ExchangeFailure {};

struct HttpAnswer {
  int status = 0;
  std::optional<Value> body;  // absent when empty
};

bool isLoopbackHost(const QString& host) {
  if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// The address as a URL when it may carry credentials: https, or http on this machine.
QUrl permittedUrl(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  const bool secure = url.scheme() == QStringLiteral("https");
  const bool loopback = url.scheme() == QStringLiteral("http") && isLoopbackHost(url.host());
  if (!url.isValid() || url.host().isEmpty() || (!secure && !loopback)) return {};
  return url;
}

// A failure below HTTP (connection, TLS, a body cut short), as opposed to a status.
bool isTransportFailure(QNetworkReply::NetworkError error) {
  const int value = static_cast<int>(error);
  return (value > 0 && value < 200) || error == QNetworkReply::ProtocolUnknownError ||
         error == QNetworkReply::ProtocolFailure;
}

// One exchange in flight. Completing resumes the caller inline, so every path completes last.
struct Exchange {
  explicit Exchange(Clock& clock) : clock(clock) {}

  Clock& clock;
  QPointer<QNetworkReply> reply;
  Completer<HttpAnswer> done;
  std::unique_ptr<Timer> wait;
  QByteArray body;
  std::vector<QMetaObject::Connection> connections;

  void disconnect() {
    for (const QMetaObject::Connection& connection : connections) QObject::disconnect(connection);
    connections.clear();
  }
  void restartWait(Duration timeout) {
    wait = clock.singleShot(timeout, [this] { fail(); });
  }
  // A handler of this exchange may be running now: the abort waits for the loop.
  void fail() {
    wait.reset();
    if (reply) QMetaObject::invokeMethod(reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    done.tryCompleteError(std::make_exception_ptr(ExchangeFailure{}));
  }
  bool fits(qsizetype more) const {
    return static_cast<std::size_t>(body.size() + more) <= CodeHostClient::kMaxResponseBytes;
  }
};

constexpr const char* kUnreachable = "The code host could not be reached or did not answer.";

[[noreturn]] void refused(const std::string& message) {
  throw CallableError("failed-precondition", message);
}

[[noreturn]] void unavailable() {
  throw CallableError("unavailable", kUnreachable);
}

std::string pathSegment(const std::string& segment) {
  return QUrl::toPercentEncoding(QString::fromStdString(segment)).toStdString();
}

std::string withoutTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool isDecimalId(const std::string& text) {
  static const auto& pattern = *new text::Regex("^[1-9][0-9]{0,15}$");
  return pattern.fullMatch(text);
}

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string textAt(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A JSON integer as decimal text ("" when it is none).
std::string integerText(const Value* value) {
  if (value == nullptr) return {};
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return {};
}

// What a refusal says about the credential, when that is its cause.
void refuseCredentialFailure(int status) {
  if (status == 401) refused("The code host did not accept this backend's app credential.");
  if (status == 403) refused("The code host denied this backend's app access to the repository.");
}

}  // namespace

std::optional<CodeHostSettings> CodeHostSettings::fromEnvironment(const EnvironmentReader& read) {
  const auto value = [&](const char* name) {
    std::optional<std::string> found = read(name);
    return found ? text::trim(*found) : std::string();
  };
  const std::string address = value(kApiAddressVariable);
  const std::string appId = value(kAppIdVariable);
  const std::string keyFile = value(kPrivateKeyFileVariable);
  if (address.empty() && appId.empty() && keyFile.empty()) return std::nullopt;
  if (address.empty() || appId.empty() || keyFile.empty()) {
    throw Error("invalid_configuration", std::string("The code host needs all of ") +
                                             kApiAddressVariable + ", " + kAppIdVariable + " and " +
                                             kPrivateKeyFileVariable + ".");
  }
  CodeHostSettings settings{.apiAddress = address, .appId = appId, .privateKeyPem = {}};
  try {
    settings.privateKeyPem = readRegularFile(keyFile);
  } catch (const Error&) {
    throw Error("invalid_configuration", "The code host's private key file cannot be read.");
  }
  return settings;
}

std::optional<CodeHostSettings> CodeHostSettings::fromEnvironment() {
  return fromEnvironment([](const char* name) -> std::optional<std::string> {
    const char* found = std::getenv(name);
    return found ? std::optional<std::string>(found) : std::nullopt;
  });
}

struct CodeHostClient::Impl {
  Impl(Clock& clock, CodeHostSettings settings)
      : clock(clock),
        apiBase(withoutTrailingSlash(settings.apiAddress)),
        appId(std::move(settings.appId)),
        privateKeyPem(std::move(settings.privateKeyPem)),
        network(std::make_unique<QNetworkAccessManager>()) {}
  ~Impl() {
    for (const auto& exchange : inFlight) {
      exchange->disconnect();
      exchange->wait.reset();
      if (exchange->reply) exchange->reply->abort();
      exchange->done.tryCompleteError(std::make_exception_ptr(ExchangeFailure{}));
    }
    // Never deleted at once: this may run inside a signal of one of its replies.
    network.release()->deleteLater();
  }

  Clock& clock;
  const std::string apiBase;
  const std::string appId;
  const std::string privateKeyPem;
  std::unique_ptr<QNetworkAccessManager> network;
  std::vector<std::shared_ptr<Exchange>> inFlight;

  // The app's own credential: a JSON web token of ten minutes at most, back-dated a minute
  // against clock drift, as the code host asks.
  std::string appToken() const {
    const std::int64_t now = clock.now().microsecondsSinceEpoch() / 1'000'000;
    const std::string header = base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})");
    const Value claims{{"iat", now - 60}, {"exp", now + 540}, {"iss", appId}};
    const std::string signingInput = header + "." + base64UrlEncode(toJson(claims));
    return signingInput + "." + base64UrlEncode(rsaSha256Signature(privateKeyPem, signingInput));
  }

  QCoro::Task<HttpAnswer> send(std::string method, std::string address, std::string bearer,
                               std::optional<Value> body);
  void finish(Exchange* raw);
};

QCoro::Task<HttpAnswer> CodeHostClient::Impl::send(std::string method, std::string address,
                                                   std::string bearer, std::optional<Value> body) {
  const QUrl url = permittedUrl(address);
  if (!url.isValid()) unavailable();
  QNetworkRequest outgoing(url);
  // A redirect is an answer like any other: the bearer token never follows it elsewhere.
  outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                        QNetworkRequest::ManualRedirectPolicy);
  outgoing.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  outgoing.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  outgoing.setRawHeader("authorization", QByteArray::fromStdString("Bearer " + bearer));
  outgoing.setRawHeader("accept", "application/vnd.github+json");
  outgoing.setRawHeader("user-agent", "Trevix-Rivu-Backend");
  outgoing.setRawHeader("x-github-api-version", "2022-11-28");
  const QByteArray verb = QByteArray::fromStdString(method);
  QNetworkReply* reply = nullptr;
  if (body) {
    outgoing.setRawHeader("content-type", "application/json; charset=utf-8");
    reply = network->sendCustomRequest(outgoing, verb, QByteArray::fromStdString(toJson(*body)));
  } else {
    reply = network->sendCustomRequest(outgoing, verb);
  }
  auto exchange = std::make_shared<Exchange>(clock);
  inFlight.push_back(exchange);
  Exchange* raw = exchange.get();
  raw->reply = reply;
  raw->restartWait(kOpenTimeout);
  auto& connections = raw->connections;
  connections.push_back(QObject::connect(reply, &QNetworkReply::requestSent, reply,
                                         [raw] { raw->restartWait(kResponseTimeout); }));
  connections.push_back(QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [raw] {
    if (raw->done.isCompleted()) return;
    const QVariant declared = raw->reply->header(QNetworkRequest::ContentLengthHeader);
    if (declared.isValid() && !raw->fits(declared.toLongLong())) {
      raw->fail();
      return;
    }
    raw->restartWait(kChunkTimeout);
  }));
  connections.push_back(QObject::connect(reply, &QNetworkReply::readyRead, reply, [raw] {
    if (raw->done.isCompleted()) return;
    const QByteArray chunk = raw->reply->readAll();
    if (!raw->fits(chunk.size())) {
      raw->fail();
      return;
    }
    raw->body.append(chunk);
    raw->restartWait(kChunkTimeout);
  }));
  connections.push_back(
      QObject::connect(reply, &QNetworkReply::finished, reply, [this, raw] { finish(raw); }));
  const Future<HttpAnswer> done = exchange->done.future();
  try {
    HttpAnswer answer = co_await done;
    co_return answer;
  } catch (const ExchangeFailure&) {
    unavailable();
  }
}

void CodeHostClient::Impl::finish(Exchange* raw) {
  const auto found = std::find_if(inFlight.begin(), inFlight.end(),
                                  [raw](const auto& held) { return held.get() == raw; });
  if (found == inFlight.end()) return;
  const std::shared_ptr<Exchange> exchange = *found;  // lives to the end of this call
  inFlight.erase(found);
  exchange->disconnect();
  exchange->wait.reset();
  QNetworkReply* reply = exchange->reply;
  reply->deleteLater();
  if (exchange->done.isCompleted()) return;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  const QByteArray rest = reply->readAll();
  if (!status.isValid() || status.toInt() <= 0 || isTransportFailure(reply->error()) ||
      !exchange->fits(rest.size())) {
    exchange->done.tryCompleteError(std::make_exception_ptr(ExchangeFailure{}));
    return;
  }
  exchange->body.append(rest);
  HttpAnswer answer{.status = status.toInt(), .body = std::nullopt};
  if (!exchange->body.isEmpty()) {
    answer.body = tryParseJson(exchange->body.toStdString());
    if (!answer.body) {
      exchange->done.tryCompleteError(std::make_exception_ptr(ExchangeFailure{}));
      return;
    }
  }
  exchange->done.tryComplete(std::move(answer));
}

CodeHostClient::CodeHostClient(Clock& clock, CodeHostSettings settings) {
  if (!permittedUrl(settings.apiAddress).isValid() ||
      settings.apiAddress.find_first_of("?#") != std::string::npos) {
    throw Error("invalid_configuration",
                "The code host's address is neither an https address nor an http address on "
                "this machine.");
  }
  settings.appId = text::trim(settings.appId);
  if (!isDecimalId(settings.appId)) {
    throw Error("invalid_configuration", "The code host's app id is not a number.");
  }
  try {
    rsaSha256Signature(settings.privateKeyPem, "check");
  } catch (const Error&) {
    throw Error("invalid_configuration", "The code host's app key is not an RSA private key.");
  }
  m = std::make_shared<Impl>(clock, std::move(settings));
}

CodeHostClient::~CodeHostClient() = default;

namespace {

// The repository's "owner/name" as the code host names it, read by its numeric id.
struct RepositoryName {
  std::string owner;
  std::string name;
};

RepositoryName repositoryNameOf(const HttpAnswer& read, const std::string& repositoryId) {
  refuseCredentialFailure(read.status);
  if (read.status == 404) refused("The code host does not know the repository.");
  if (read.status != 200 || !read.body || !read.body->is_object()) unavailable();
  if (integerText(member(*read.body, "id")) != repositoryId) {
    refused("The code host answered with another repository.");
  }
  const Value* owner = member(*read.body, "owner");
  RepositoryName name{.owner = owner ? textAt(*owner, "login") : std::string(),
                      .name = textAt(*read.body, "name")};
  if (name.owner.empty() || name.name.empty()) unavailable();
  return name;
}

}  // namespace

QCoro::Task<CodeHostInstallationToken> CodeHostClient::createInstallationAccessToken(
    std::string installationId, std::string repositoryId) {
  const std::shared_ptr<Impl> impl = m;
  if (!isDecimalId(installationId) || !isDecimalId(repositoryId)) {
    refused("The repository is not connected to the code host.");
  }
  Value body{{"repository_ids", Value::array({std::stoll(repositoryId)})}};
  const std::string address =
      impl->apiBase + "/app/installations/" + pathSegment(installationId) + "/access_tokens";
  auto sending = impl->send("POST", address, impl->appToken(), std::move(body));
  const HttpAnswer answer = co_await std::move(sending);
  refuseCredentialFailure(answer.status);
  if (answer.status == 404 || answer.status == 422) {
    refused("The code host's app is not installed for the repository.");
  }
  if (answer.status != 201 || !answer.body || !answer.body->is_object()) unavailable();
  CodeHostInstallationToken token{
      .token = textAt(*answer.body, "token"),
      .expiresAtIso8601 = textAt(*answer.body, "expires_at"),
      .permissions = Value::object(),
      .repositorySelection = textAt(*answer.body, "repository_selection")};
  if (const Value* permissions = member(*answer.body, "permissions");
      permissions != nullptr && permissions->is_object()) {
    token.permissions = *permissions;
  }
  if (token.token.empty() || token.expiresAtIso8601.empty()) unavailable();
  co_return token;
}

QCoro::Task<CodeHostMergeResult> CodeHostClient::mergePullRequest(CodeHostMergeRequest request) {
  const std::shared_ptr<Impl> impl = m;
  if (request.pullRequestNumber <= 0) refused("No pull request was recorded to merge.");
  auto minting = createInstallationAccessToken(request.installationId, request.repositoryId);
  const std::string token = (co_await std::move(minting)).token;

  // Get a repository (by its id): the pull request routes name it by owner and name.
  auto readingRepository =
      impl->send("GET", impl->apiBase + "/repositories/" + request.repositoryId, token, {});
  const HttpAnswer repository = co_await std::move(readingRepository);
  const RepositoryName name = repositoryNameOf(repository, request.repositoryId);
  const std::string pullAddress = impl->apiBase + "/repos/" + pathSegment(name.owner) + "/" +
                                  pathSegment(name.name) + "/pulls/" +
                                  std::to_string(request.pullRequestNumber);

  // Get a pull request: it must still be the validated one.
  const auto readPull = [impl, pullAddress, token]() -> QCoro::Task<Value> {
    auto reading = impl->send("GET", pullAddress, token, {});
    const HttpAnswer read = co_await std::move(reading);
    refuseCredentialFailure(read.status);
    if (read.status == 404) refused("The code host does not know the pull request.");
    if (read.status != 200 || !read.body || !read.body->is_object()) unavailable();
    co_return *read.body;
  };
  const auto mergedAtHead = [&request](const Value& pull) -> std::optional<CodeHostMergeResult> {
    const Value* merged = member(pull, "merged");
    if (merged == nullptr || !merged->is_boolean() || !merged->get<bool>()) return std::nullopt;
    const Value* head = member(pull, "head");
    if (head == nullptr || textAt(*head, "sha") != request.headSha) {
      refused("The pull request was merged at another revision than the validated one.");
    }
    const std::string sha = textAt(pull, "merge_commit_sha");
    if (sha.empty()) unavailable();
    return CodeHostMergeResult{
        .mergeCommitSha = sha, .mergeMethod = kMergeMethod, .alreadyMerged = true};
  };
  auto firstRead = readPull();
  const Value pull = co_await std::move(firstRead);
  const Value* base = member(pull, "base");
  const Value* baseRepository = base ? member(*base, "repo") : nullptr;
  if (base == nullptr || textAt(*base, "ref") != request.baseBranch || baseRepository == nullptr ||
      integerText(member(*baseRepository, "id")) != request.repositoryId) {
    refused("The pull request does not target the repository's recorded base branch.");
  }
  if (auto merged = mergedAtHead(pull)) co_return *merged;
  if (textAt(pull, "state") != "open") refused("The pull request was closed without merging.");
  const Value* head = member(pull, "head");
  if (head == nullptr || textAt(*head, "sha") != request.headSha) {
    refused("The pull request's head is no longer the validated revision.");
  }

  // A draft cannot merge: marking it ready is a GraphQL mutation on the code host.
  const Value* draft = member(pull, "draft");
  if (draft != nullptr && draft->is_boolean() && draft->get<bool>()) {
    std::string graphql = impl->apiBase;
    if (graphql.ends_with("/api/v3")) {
      graphql = graphql.substr(0, graphql.size() - 3) + "/graphql";
    } else {
      graphql += "/graphql";
    }
    Value mutation{{"query",
                    "mutation($id: ID!) { markPullRequestReadyForReview(input: {pullRequestId: "
                    "$id}) { pullRequest { isDraft } } }"},
                   {"variables", Value{{"id", textAt(pull, "node_id")}}}};
    auto marking = impl->send("POST", graphql, token, std::move(mutation));
    const HttpAnswer marked = co_await std::move(marking);
    refuseCredentialFailure(marked.status);
    if (marked.status != 200 || !marked.body || !marked.body->is_object()) unavailable();
    if (const Value* errors = member(*marked.body, "errors");
        errors != nullptr && !errors->is_null()) {
      refused("The code host would not mark the draft pull request ready for review.");
    }
  }

  // Merge a pull request, only at the validated head.
  Value mergeBody{{"sha", request.headSha}, {"merge_method", kMergeMethod}};
  if (!request.commitTitle.empty()) mergeBody["commit_title"] = request.commitTitle;
  auto merging = impl->send("PUT", pullAddress + "/merge", token, std::move(mergeBody));
  const HttpAnswer merge = co_await std::move(merging);
  if (merge.status == 200 && merge.body && merge.body->is_object()) {
    const Value* merged = member(*merge.body, "merged");
    const std::string sha = textAt(*merge.body, "sha");
    if (merged == nullptr || !merged->is_boolean() || !merged->get<bool>() || sha.empty()) {
      unavailable();
    }
    co_return CodeHostMergeResult{
        .mergeCommitSha = sha, .mergeMethod = kMergeMethod, .alreadyMerged = false};
  }
  refuseCredentialFailure(merge.status);
  if (merge.status == 405 || merge.status == 409 || merge.status == 422) {
    // Another call may have merged it meanwhile; that merge counts.
    auto secondRead = readPull();
    const Value again = co_await std::move(secondRead);
    if (auto merged = mergedAtHead(again)) co_return *merged;
    refused(merge.status == 409
                ? "The code host refused the merge: the pull request's head changed."
                : "The code host refused the merge: the pull request is not mergeable.");
  }
  unavailable();
}

}  // namespace trevix
