/*
 * Talks to a code host over HTTP as an app: it signs a short-lived app token, trades that for an
 * installation token limited to one repository, and uses the latter to check and merge a pull
 * request. Requests pass through Impl::send, which turns transport failures and unparseable
 * answers into "unavailable" and leaves the status for its caller to judge. A definite no from the
 * host becomes "failed-precondition" through refused. The settings are checked once, in the
 * constructor, and are constant afterwards. Both public coroutines take their own share of Impl
 * before they first suspend, so a call can outlast the client object.
 */
#include "backend/embedded/server/code_host/code_host_client.h"

#include "backend/api/callable_error.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "net/http_client.h"

#include <QUrl>

#include <cstdlib>
#include <utility>

namespace trevix {

namespace {

// Any HTTP status can arrive here, including 4xx and 5xx; send does not throw for a status.
struct HttpAnswer {
  int status = 0;
  std::optional<Value> body;  // absent when empty
};

constexpr const char* kUnreachable = "The code host could not be reached or did not answer.";

// Being noreturn, this and codeHostUnavailable can guard a dereference: after "if (!body)
// codeHostUnavailable();" the body is known to be there.
[[noreturn]] void refused(const std::string& message) {
  throw CallableError("failed-precondition", message);
}

[[noreturn]] void codeHostUnavailable() {
  throw CallableError("unavailable", kUnreachable);
}

// Encodes everything but letters, digits and "-._~", so "a/b" becomes "a%2Fb" and cannot add a
// path segment of its own.
std::string pathSegment(const std::string& segment) {
  return QUrl::toPercentEncoding(QString::fromStdString(segment)).toStdString();
}

// Request paths are appended with a leading slash, and the "/api/v3" suffix test in
// mergePullRequest needs the root to end exactly there. An address ending in "/api/v3//" is cut to
// "/api/v3".
std::string withoutTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Accepts 1 to 16 digits without a leading zero, so "", "0" and "007" fail. Sixteen digits fit in
// 64 bits, which keeps std::stoll on an accepted id from overflowing, and the single spelling of
// each number lets ids be compared as text.
bool isDecimalId(const std::string& text) {
  static const auto& pattern = *new text::Regex("^[1-9][0-9]{0,15}$");
  return pattern.fullMatch(text);
}

// The pointer refers into `object` and is good only while that value lives unchanged. A value that
// is not an object gives null instead of an exception, so lookups into an answer of unexpected
// shape fail softly.
const Value* codeHostMember(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing member, a member of another type and an empty text all come back as "", so callers
// test required fields with empty().
std::string textAt(const Value& object, std::string_view key) {
  const Value* value = codeHostMember(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A JSON integer as decimal text ("" when it is none).
std::string integerText(const Value* value) {
  if (value == nullptr) return {};
  // Unsigned goes first because is_number_integer is true for unsigned values as well, and those
  // may exceed the signed range. A fraction such as 1.5 matches neither test and gives "".
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return {};
}

// What a refusal says about the credential, when that is its cause.
void refuseCredentialFailure(int status) {
  // Returns normally for every other status. Callers run it before their general status check,
  // which would otherwise report a 401 or 403 as "unavailable".
  if (status == 401) refused("The code host did not accept this backend's app credential.");
  if (status == 403) refused("The code host denied this backend's app access to the repository.");
}

}  // namespace

std::optional<CodeHostSettings> CodeHostSettings::fromEnvironment(const EnvironmentReader& read) {
  // Trimming makes a variable that holds only blanks count the same as one that is not set.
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
    // The key is read here once and kept in memory, so a replaced file has no effect on settings
    // already made.
    settings.privateKeyPem = readRegularFile(keyFile);
  } catch (const Error&) {
    throw Error("invalid_configuration", "The code host's private key file cannot be read.");
  }
  return settings;
}

std::optional<CodeHostSettings> CodeHostSettings::fromEnvironment() {
  // getenv gives null for an unset name, which must not reach the std::string constructor; a found
  // value is copied out of the environment's own storage.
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
        http(clock, HttpClient::Limits{.openTimeout = kOpenTimeout,
                                       .responseTimeout = kResponseTimeout,
                                       .chunkTimeout = kChunkTimeout,
                                       .maxBodyBytes = kMaxResponseBytes}) {}

  Clock& clock;
  const std::string apiBase;
  const std::string appId;
  const std::string privateKeyPem;
  HttpClient http;

  // The app's own credential: a JSON web token of ten minutes at most, back-dated a minute
  // against clock drift, as the code host asks.
  std::string appToken() const {
    // Token times are whole seconds, hence the division. With now = 1,700,000,000 the token runs
    // from 1,699,999,940 to 1,700,000,540, which is 600 seconds including the back-dated minute.
    const std::int64_t now = clock.now().microsecondsSinceEpoch() / 1'000'000;
    const std::string header = base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})");
    const Value claims{{"iat", now - 60}, {"exp", now + 540}, {"iss", appId}};
    // The signature covers exactly these encoded bytes, so the same text must be sent and not
    // encoded a second time.
    const std::string signingInput = header + "." + base64UrlEncode(toJson(claims));
    return signingInput + "." + base64UrlEncode(rsaSha256Signature(privateKeyPem, signingInput));
  }

  // The parameters are taken by value because a coroutine copies them into its frame; references
  // to a caller's temporaries could dangle once it suspends.
  QCoro::Task<HttpAnswer> send(std::string method, std::string address, std::string bearer,
                               std::optional<Value> body);
};

QCoro::Task<HttpAnswer> CodeHostClient::Impl::send(std::string method, std::string address,
                                                   std::string bearer, std::optional<Value> body) {
  HttpRequest request{.method = std::move(method),
                      .url = std::move(address),
                      .headers = {{"authorization", "Bearer " + bearer},
                                  {"accept", "application/vnd.github+json"},
                                  {"user-agent", "Trevix-Rivu-Backend"},
                                  {"x-github-api-version", "2022-11-28"}},
                      .body = std::nullopt,
                      // A redirect is an answer like any other: the token never follows it.
                      .followRedirects = false};
  if (body) {
    request.headers.emplace_back("content-type", "application/json; charset=utf-8");
    request.body = toJson(*body);
  }
  HttpResponse response;
  try {
    auto sending = http.send(std::move(request));
    response = co_await std::move(sending);
  } catch (const HttpError&) {
    codeHostUnavailable();
  }
  HttpAnswer answer{.status = response.status, .body = std::nullopt};
  // An empty body is accepted so that a bare status still reaches the caller's checks. Text that
  // is not JSON, such as a proxy's HTML error page, ends as "unavailable" whatever the status was.
  if (!response.body.empty()) {
    answer.body = tryParseJson(response.body);
    if (!answer.body) codeHostUnavailable();
  }
  co_return answer;
}

CodeHostClient::CodeHostClient(Clock& clock, CodeHostSettings settings) {
  // Paths are appended to this address, so a "?" or "#" in it would swallow them into the query or
  // fragment.
  if (!HttpClient::isPermittedAddress(settings.apiAddress) ||
      settings.apiAddress.find_first_of("?#") != std::string::npos) {
    throw Error("invalid_configuration",
                "The code host's address is neither an https address nor an http address on "
                "this machine.");
  }
  // Settings can also be filled in without fromEnvironment, so the id is trimmed here too before
  // it is checked and later sent as the issuer.
  settings.appId = text::trim(settings.appId);
  if (!isDecimalId(settings.appId)) {
    throw Error("invalid_configuration", "The code host's app id is not a number.");
  }
  try {
    // The result is dropped: a trial signature shows at construction that the key can sign, rather
    // than at the first merge.
    rsaSha256Signature(settings.privateKeyPem, "check");
  } catch (const Error&) {
    throw Error("invalid_configuration", "The code host's app key is not an RSA private key.");
  }
  m = std::make_shared<Impl>(clock, std::move(settings));
}

// Gives up only the client's own share of Impl; a call still running holds another.
CodeHostClient::~CodeHostClient() = default;

namespace {

// The repository's "owner/name" as the code host names it, read by its numeric id.
struct RepositoryName {
  std::string owner;
  std::string name;
};

// Credential failures and 404 are told apart before the general check so that each gets its own
// message. The id in the answer is compared as text, which works because accepted ids have no
// leading zeros.
RepositoryName repositoryNameOf(const HttpAnswer& read, const std::string& repositoryId) {
  refuseCredentialFailure(read.status);
  if (read.status == 404) refused("The code host does not know the repository.");
  if (read.status != 200 || !read.body || !read.body->is_object()) codeHostUnavailable();
  if (integerText(codeHostMember(*read.body, "id")) != repositoryId) {
    refused("The code host answered with another repository.");
  }
  const Value* owner = codeHostMember(*read.body, "owner");
  RepositoryName name{.owner = owner ? textAt(*owner, "login") : std::string(),
                      .name = textAt(*read.body, "name")};
  // Both parts become path segments of the pull request address, so an empty one would address
  // something else.
  if (name.owner.empty() || name.name.empty()) codeHostUnavailable();
  return name;
}

}  // namespace

QCoro::Task<CodeHostInstallationToken> CodeHostClient::createInstallationAccessToken(
    std::string installationId, std::string repositoryId) {
  // This share keeps the HTTP client and the key alive across the co_await, even if the
  // CodeHostClient is destroyed meanwhile.
  const std::shared_ptr<Impl> impl = m;
  if (!isDecimalId(installationId) || !isDecimalId(repositoryId)) {
    refused("The repository is not connected to the code host.");
  }
  // The id is sent as a JSON number: repository id "42" gives {"repository_ids":[42]}.
  Value body{{"repository_ids", Value::array({std::stoll(repositoryId)})}};
  const std::string address =
      impl->apiBase + "/app/installations/" + pathSegment(installationId) + "/access_tokens";
  // The app token is signed anew for each call, so its short lifetime needs no tracking.
  auto sending = impl->send("POST", address, impl->appToken(), std::move(body));
  const HttpAnswer answer = co_await std::move(sending);
  refuseCredentialFailure(answer.status);
  if (answer.status == 404 || answer.status == 422) {
    refused("The code host's app is not installed for the repository.");
  }
  if (answer.status != 201 || !answer.body || !answer.body->is_object()) codeHostUnavailable();
  CodeHostInstallationToken token{
      .token = textAt(*answer.body, "token"),
      .expiresAtIso8601 = textAt(*answer.body, "expires_at"),
      .permissions = Value::object(),
      .repositorySelection = textAt(*answer.body, "repository_selection")};
  // Permissions are optional and stay an empty object when absent or of another type; the token
  // and its expiry are required below.
  if (const Value* permissions = codeHostMember(*answer.body, "permissions");
      permissions != nullptr && permissions->is_object()) {
    token.permissions = *permissions;
  }
  if (token.token.empty() || token.expiresAtIso8601.empty()) codeHostUnavailable();
  co_return token;
}

// The request is held by value in the coroutine frame, which mergedAtHead relies on when it
// captures it by reference. The order is: mint a token, resolve the repository's name, read and
// check the pull request, mark a draft ready, merge, and read once more if the merge is turned
// down.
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
    // A lambda coroutine's captures live in the lambda object, not in the coroutine frame.
    // readPull must therefore outlive the tasks it returns, which holds because it is a local and
    // each task is awaited before this function ends.
    auto reading = impl->send("GET", pullAddress, token, {});
    const HttpAnswer read = co_await std::move(reading);
    refuseCredentialFailure(read.status);
    if (read.status == 404) refused("The code host does not know the pull request.");
    if (read.status != 200 || !read.body || !read.body->is_object()) codeHostUnavailable();
    co_return *read.body;
  };
  // Has three outcomes: nothing when the pull request is not merged, a result when it was merged
  // at the validated head, and a refusal when it was merged at another one.
  const auto mergedAtHead = [&request](const Value& pull) -> std::optional<CodeHostMergeResult> {
    const Value* merged = codeHostMember(pull, "merged");
    if (merged == nullptr || !merged->is_boolean() || !merged->get<bool>()) return std::nullopt;
    const Value* head = codeHostMember(pull, "head");
    if (head == nullptr || textAt(*head, "sha") != request.headSha) {
      refused("The pull request was merged at another revision than the validated one.");
    }
    const std::string sha = textAt(pull, "merge_commit_sha");
    if (sha.empty()) codeHostUnavailable();
    return CodeHostMergeResult{
        .mergeCommitSha = sha, .mergeMethod = kMergeMethod, .alreadyMerged = true};
  };
  auto firstRead = readPull();
  const Value pull = co_await std::move(firstRead);
  // These pointers refer into `pull`. The branch name alone would not do, so the numeric id of the
  // base repository must match as well.
  const Value* base = codeHostMember(pull, "base");
  const Value* baseRepository = base ? codeHostMember(*base, "repo") : nullptr;
  if (base == nullptr || textAt(*base, "ref") != request.baseBranch || baseRepository == nullptr ||
      integerText(codeHostMember(*baseRepository, "id")) != request.repositoryId) {
    refused("The pull request does not target the repository's recorded base branch.");
  }
  // This comes before the state test because a merged pull request also has the state "closed" and
  // would be reported as closed without merging.
  if (auto merged = mergedAtHead(pull)) co_return *merged;
  if (textAt(pull, "state") != "open") refused("The pull request was closed without merging.");
  const Value* head = codeHostMember(pull, "head");
  if (head == nullptr || textAt(*head, "sha") != request.headSha) {
    refused("The pull request's head is no longer the validated revision.");
  }

  // A draft cannot merge: marking it ready is a GraphQL mutation on the code host.
  const Value* draft = codeHostMember(pull, "draft");
  if (draft != nullptr && draft->is_boolean() && draft->get<bool>()) {
    // A root ending in "/api/v3" loses its last three characters, "/v3", and becomes
    // "/api/graphql"; any other root just gets "/graphql" appended.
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
    if (marked.status != 200 || !marked.body || !marked.body->is_object()) codeHostUnavailable();
    // GraphQL can report a failure inside a 200 answer, so the status alone does not show that the
    // draft was marked.
    if (const Value* errors = codeHostMember(*marked.body, "errors");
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
    const Value* merged = codeHostMember(*merge.body, "merged");
    const std::string sha = textAt(*merge.body, "sha");
    // A 200 counts as a merge only with "merged" true and a commit id to report.
    if (merged == nullptr || !merged->is_boolean() || !merged->get<bool>() || sha.empty()) {
      codeHostUnavailable();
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
  // For other statuses, such as 500, the outcome is unknown. A later call finds a merge that did
  // go through with its first read and does not merge again.
  codeHostUnavailable();
}

}  // namespace trevix
