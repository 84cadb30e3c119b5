/*
 * Finds the open GitHub pull request of a pushed branch, or creates a draft one, and checks each
 * answer against the requested source before returning it. findOrCreateDraft validates its
 * arguments before any traffic, then reads the repository by id, because the name and owner in
 * that answer build the later addresses. A lookup follows, and a create request is sent when
 * nothing matches. The Identity struct is filled along the way; its fullName has to be set before
 * decodePullRequest compares web addresses. Running tasks share the Impl with the service object,
 * so its HTTP client outlives their suspensions.
 */
#include "platform/code_host/rivu_git_hub_pull_request_service.h"

#include "base/text.h"
#include "base/value.h"
#include "net/http_client.h"

#include <QUrl>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace trevix {

namespace {

constexpr std::string_view kBranchMessage = "The GitHub branch identity is invalid.";
constexpr std::string_view kRevisionMessage = "The GitHub source revision is invalid.";
// The branch, title, body and message limits count UTF-16 code units, not bytes: a title of 256
// "é" is accepted although it takes 512 bytes in UTF-8.
constexpr std::size_t kMaximumBranchLength = 240;
constexpr std::size_t kMaximumTitleLength = 256;
constexpr std::size_t kMaximumBodyLength = 65'536;
constexpr std::size_t kMaximumMessageLength = 500;

// Being noreturn matters to callers, which use the pointer or optional they have just tested
// without an else branch.
[[noreturn]] void failPullRequest(std::string code, std::string_view message) {
  throw RivuGitHubPullRequestException(std::move(code), std::string(message));
}

// An unset body means that the answer had no bytes, since requestJson throws for text that is not
// JSON. A JSON null still counts as a body.
struct Response {
  int status = 0;
  std::optional<Value> body;
};

// What a matching pull request must carry; all values already checked.
struct Identity {
  // Kept as decimal text without leading zeros, so it can be compared directly with the result of
  // integerText.
  std::string repositoryId;
  std::string headBranch;
  std::string headSha;
  std::string baseBranch;
  // Stays empty until the repository answer has been read; the expected web address in
  // decodePullRequest is built from it.
  std::string fullName;
};

// The owner half of full_name goes into request paths, while ownerLogin comes from the separate
// owner object and goes into the head filter of the lookup.
struct Repository {
  std::string fullName;
  std::string owner;
  std::string name;
  std::string ownerLogin;
};

QUrl checkedAddress(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!HttpClient::isPermittedAddress(text) || url.hasQuery() || url.hasFragment()) {
    throw Error("invalid_configuration",
                "The GitHub address \"" + text + "\" is not an absolute https address.");
  }
  return url;
}

std::string withoutTrailingSlash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Encodes everything outside letters, digits and "-._~". The branch "feature/a" becomes
// "feature%2Fa", and a "&" or "=" inside a value cannot split the query.
std::string pathSegment(const std::string& segment) {
  return QUrl::toPercentEncoding(QString::fromStdString(segment)).toStdString();
}

// A JSON number that is an integer, as decimal text.
std::optional<std::string> integerText(const Value* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading one above INT64_MAX as signed would give a wrong number. A real such as 5.0 yields
  // nothing.
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

// The returned pointer refers into the given object and is valid only while that object lives
// unchanged.
const Value* memberOrNull(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing key, a parent that is not an object and a value that is not a string all give null, so
// callers need a single test.
const std::string* textMember(const Value& object, std::string_view key) {
  const Value* value = memberOrNull(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Trims and lower-cases before matching, so two spellings of one revision compare equal later. The
// label becomes the end of the error code: "headSha" gives "invalid-headSha".
std::string revisionFrom(const std::string& value, std::string_view label) {
  // Built once on first use and deliberately not destroyed, which avoids any dependence on the
  // order of destruction at exit.
  static const auto& pattern = *new text::Regex("^(?:[a-f0-9]{40}|[a-f0-9]{64})$");
  std::string revision = text::toLower(text::trim(value));
  if (!pattern.fullMatch(revision)) {
    failPullRequest("invalid-" + std::string(label), kRevisionMessage);
  }
  return revision;
}

// Both sides must carry the expected repository id, so a fork's branch of the same name does not
// match. The head SHA is left out here: decodePullRequest checks it and reports a different
// revision under its own code.
bool pullRequestMatchesIdentity(const Value& pullRequest, const Identity& identity) {
  const Value* head = memberOrNull(pullRequest, "head");
  const Value* base = memberOrNull(pullRequest, "base");
  if (head == nullptr || base == nullptr || !head->is_object() || !base->is_object()) {
    return false;
  }
  const std::string* headRef = textMember(*head, "ref");
  const std::string* baseRef = textMember(*base, "ref");
  if (headRef == nullptr || baseRef == nullptr || *headRef != identity.headBranch ||
      *baseRef != identity.baseBranch) {
    return false;
  }
  // The head repository can be JSON null, for instance after a fork was deleted; that counts as no
  // match, not as an error.
  const Value* headRepo = memberOrNull(*head, "repo");
  const Value* baseRepo = memberOrNull(*base, "repo");
  if (headRepo == nullptr || baseRepo == nullptr || !headRepo->is_object() ||
      !baseRepo->is_object()) {
    return false;
  }
  // An id that is missing or not an integer gives an empty optional, which is unequal to every
  // string.
  return integerText(memberOrNull(*headRepo, "id")) == identity.repositoryId &&
         integerText(memberOrNull(*baseRepo, "id")) == identity.repositoryId;
}

// The pull request number truncated to an integer, when it is a number of at least 1.
std::optional<std::int64_t> pullRequestNumber(const Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // The upper bound is tested before the cast, because a larger unsigned value would not fit the
    // signed result.
    if (number < 1 || number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    return number >= 1 ? std::optional(number) : std::nullopt;
  }
  // Cuts toward zero before the range test: 12.9 gives 12, while 0.9 becomes 0 and is refused. The
  // finite and range tests must come before the cast, which is undefined for values that do not
  // fit.
  const double number = std::trunc(value->get<double>());
  // Beyond 2^53 a real no longer names one integer.
  if (!std::isfinite(number) || number < 1 || number > 9007199254740992.0) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// The order of the checks decides which code the caller sees: shape, then identity, then the form
// of the SHA, then number, address, date and revision together, and the state last.
RivuGitHubPullRequest decodePullRequest(const Value& value, const Identity& identity,
                                        const std::string& webOrigin) {
  if (!value.is_object()) {
    failPullRequest("invalid-pull-request-response", "GitHub returned an incomplete pull request.");
  }
  if (!pullRequestMatchesIdentity(value, identity)) {
    failPullRequest("pull-request-identity-mismatch",
                    "GitHub returned a pull request for different source.");
  }
  // The dereference relies on pullRequestMatchesIdentity, which has just established that "head"
  // is an object.
  const std::string* sha = textMember(*memberOrNull(value, "head"), "sha");
  if (sha == nullptr) failPullRequest("invalid-response head SHA", kRevisionMessage);
  const std::string headSha = revisionFrom(*sha, "response head SHA");

  const std::optional<std::int64_t> number = pullRequestNumber(memberOrNull(value, "number"));
  const std::string* url = textMember(value, "html_url");
  const std::string* createdAtText = textMember(value, "created_at");
  const std::optional<Instant> createdAt =
      createdAtText != nullptr ? parseIso8601(*createdAtText) : std::nullopt;
  const std::string trimmedUrl = url != nullptr ? text::trim(*url) : std::string();
  if (!number || url == nullptr ||
      trimmedUrl != webOrigin + "/" + identity.fullName + "/pull/" + std::to_string(*number) ||
      !createdAt || headSha != identity.headSha) {
    failPullRequest("pull-request-revision-mismatch",
                    "The draft pull request does not represent the pushed checkpoint.");
  }

  std::string state;
  // The draft flag goes first because GitHub reports "open" as the state of an open draft; reading
  // the state first would make isDraft() false. Only the JSON value true counts, not 1 or "true".
  if (const Value* draft = memberOrNull(value, "draft"); draft != nullptr && *draft == true) {
    state = "draft";
  } else if (const std::string* given = textMember(value, "state")) {
    state = *given;
  }
  // A missing state is still an empty string here and is refused in the same way as "closed".
  if (state != "draft" && state != "open") {
    failPullRequest("pull-request-state-invalid", "The checkpoint pull request is no longer open.");
  }
  return RivuGitHubPullRequest{.pullRequestNumber = *number,
                               .pullRequestUrl = trimmedUrl,
                               .providerRepositoryId = identity.repositoryId,
                               .headBranch = identity.headBranch,
                               .headSha = headSha,
                               .baseBranch = identity.baseBranch,
                               .state = std::move(state),
                               .createdAt = *createdAt};
}

std::string bounded(const std::string& message) {
  return text::utf16Prefix(message, kMaximumMessageLength);
}

// The code joins operation and status, as in "create-draft-pull-request-403". Callers also come
// here when a 200 answer has an unexpected shape, so a code ending in "-200" is possible. GitHub's
// own message replaces the general sentence when it is not blank.
[[noreturn]] void responseException(std::string_view operation, const Response& response) {
  std::string message = "GitHub rejected the draft pull request operation.";
  if (response.body) {
    if (const std::string* given = textMember(*response.body, "message");
        given != nullptr && !text::isBlank(*given)) {
      message = bounded(text::trim(*given));
    }
  }
  failPullRequest(std::string(operation) + "-" + std::to_string(response.status), message);
}

Repository requiredRepository(const Value& object) {
  const std::string* fullName = textMember(object, "full_name");
  const std::string trimmed = fullName != nullptr ? text::trim(*fullName) : std::string();
  const auto slash = trimmed.find('/');
  // Demands exactly one slash with text on both sides: "a/b" passes, while "/b", "a/" and "a/b/c"
  // fail. The two substr calls below depend on it.
  if (slash == std::string::npos || slash == 0 || slash + 1 == trimmed.size() ||
      trimmed.find('/', slash + 1) != std::string::npos) {
    failPullRequest("invalid-repository-name", "GitHub returned an invalid repository name.");
  }
  const Value* owner = memberOrNull(object, "owner");
  const std::string* login = owner != nullptr ? textMember(*owner, "login") : nullptr;
  if (login == nullptr || text::isBlank(*login)) {
    failPullRequest("invalid-repository-owner", "GitHub returned an invalid repository owner.");
  }
  return Repository{.fullName = trimmed,
                    .owner = trimmed.substr(0, slash),
                    .name = trimmed.substr(slash + 1),
                    .ownerLogin = text::trim(*login)};
}

}  // namespace

struct RivuGitHubPullRequestService::Impl {
  // Members are initialized in declaration order, so a refused address throws before the HTTP
  // client is constructed.
  Impl(Clock& clock, Settings given)
      : apiBase(
            withoutTrailingSlash(checkedAddress(given.apiBaseAddress).toString().toStdString())),
        webOrigin(withoutTrailingSlash(checkedAddress(given.webOrigin).toString().toStdString())),
        http(clock, HttpClient::Limits{.openTimeout = kConnectionTimeout,
                                       .responseTimeout = kResponseTimeout,
                                       .chunkTimeout = kChunkTimeout,
                                       .maxBodyBytes = kMaxResponseBytes}) {}

  const std::string apiBase;
  const std::string webOrigin;
  HttpClient http;

  // Parameters are taken by value so that they live in the coroutine's frame; references could
  // dangle while the request is suspended.
  QCoro::Task<Response> requestJson(std::string token, std::string method, std::string address,
                                    std::optional<Value> body);
};

namespace {

// Covers exchanges that gave no usable answer. An answer with an unwanted status is reported
// through responseException instead, with the status in its code.
RivuGitHubPullRequestException exchangeFailure(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::timedOut:
      return RivuGitHubPullRequestException(
          "request-timeout", "GitHub did not answer the draft pull request request in time.");
    case HttpError::Kind::tooLarge:
      return RivuGitHubPullRequestException("response-too-large",
                                            "GitHub returned an unexpectedly large response.");
    default:
      return RivuGitHubPullRequestException(
          "request-failed", "Trevix Rivu could not reach GitHub for the draft pull request.");
  }
}

}  // namespace

// The caller keeps the Impl alive until the task finishes.
QCoro::Task<Response> RivuGitHubPullRequestService::Impl::requestJson(std::string token,
                                                                      std::string method,
                                                                      std::string address,
                                                                      std::optional<Value> body) {
  HttpRequest request{.method = std::move(method),
                      .url = std::move(address),
                      .headers = {{"authorization", "Bearer " + token},
                                  {"accept", "application/vnd.github+json"},
                                  {"user-agent", "Trevix-Rivu"},
                                  {"X-GitHub-Api-Version", "2022-11-28"}},
                      .body = std::nullopt};
  if (body) {
    request.headers.emplace_back("content-type", "application/json; charset=utf-8");
    request.body = toJson(*body);
  }
  HttpResponse answer;
  try {
    auto sending = http.send(std::move(request));
    answer = co_await std::move(sending);
  } catch (const HttpError& error) {
    throw exchangeFailure(error.kind());
  }
  // The status is handed on unjudged, because its meaning depends on the request: 201 is success
  // for a create, and 422 leads to another lookup.
  Response response{.status = answer.status, .body = std::nullopt};
  if (!answer.body.empty()) {
    // Text that is not JSON fails as "request-failed" whatever the status, so an HTML error page
    // sent with a 502 does not produce a code ending in "-502".
    response.body = tryParseJson(answer.body);
    if (!response.body) throw exchangeFailure(HttpError::Kind::failed);
  }
  co_return response;
}

RivuGitHubPullRequestService::RivuGitHubPullRequestService(Clock& clock)
    : RivuGitHubPullRequestService(clock, Settings()) {}

// Shared ownership lets findOrCreateDraft hold its own reference to the Impl.
RivuGitHubPullRequestService::RivuGitHubPullRequestService(Clock& clock, Settings settings)
    : m(std::make_shared<Impl>(clock, std::move(settings))) {}

// Closes the client explicitly, because a running task may still hold the Impl and releasing this
// reference alone would not end it.
RivuGitHubPullRequestService::~RivuGitHubPullRequestService() {
  close();
}

void RivuGitHubPullRequestService::close() {
  m->http.close();
}

std::string RivuGitHubPullRequestService::requiredRepositoryId(std::string_view value) {
  // Leading zeros are refused because ids are compared as text: "042" would not equal the "42"
  // read from an answer. Sixteen digits also fit a 64-bit integer.
  static const auto& pattern = *new text::Regex("^[1-9][0-9]{0,15}$");
  std::string id = text::trim(value);
  if (!pattern.fullMatch(id)) {
    failPullRequest("invalid-repository-id", "The GitHub repository identity is invalid.");
  }
  return id;
}

// Returns the trimmed token, since it is placed directly after "Bearer " in a header.
std::string RivuGitHubPullRequestService::requiredToken(std::string_view value) {
  std::string token = text::trim(value);
  if (token.empty())
    failPullRequest("missing-installation-token", "GitHub did not issue repository access.");
  return token;
}

std::string RivuGitHubPullRequestService::requiredBranch(std::string_view value,
                                                         std::string_view label) {
  // Covers control characters, the space and the signs that Git forbids in ref names. Excluding
  // ":" also keeps the "owner:branch" head filter unambiguous.
  static const auto& forbidden = *new text::Regex("[\\x00-\\x20~^:?*\\[]");
  std::string branch = text::trim(value);
  const std::size_t length = text::utf16Length(branch);
  // The length test has to stay first: front() and back() are undefined on an empty string.
  const bool valid =
      length >= 1 && length <= kMaximumBranchLength && branch.front() != '/' &&
      branch.back() != '/' && branch.back() != '.' && branch.find("..") == std::string::npos &&
      branch.find("//") == std::string::npos && branch.find("@{") == std::string::npos &&
      branch.find('\\') == std::string::npos && !forbidden.search(branch);
  if (!valid) failPullRequest("invalid-" + std::string(label), kBranchMessage);
  return branch;
}

std::string RivuGitHubPullRequestService::requiredRevision(std::string_view value,
                                                           std::string_view label) {
  return revisionFrom(std::string(value), label);
}

// Length is measured after trimming, so text of blanks alone is refused. The label appears in both
// the code and the sentence.
std::string RivuGitHubPullRequestService::requiredText(std::string_view value,
                                                       std::string_view label,
                                                       std::size_t maximumLength) {
  std::string trimmed = text::trim(value);
  const std::size_t length = text::utf16Length(trimmed);
  if (length < 1 || length > maximumLength) {
    failPullRequest("invalid-" + std::string(label),
                    "The draft pull request " + std::string(label) + " is invalid.");
  }
  return trimmed;
}

namespace {

// The pull requests address of a repository, with an encoded query when given.
std::string repositoryApiUri(const std::string& apiBase, const Repository& repository,
                             const std::vector<std::pair<std::string, std::string>>& query) {
  // Owner and name are encoded separately so that the slash between them remains a path separator.
  std::string address = apiBase + "/repos/" + pathSegment(repository.owner) + "/" +
                        pathSegment(repository.name) + "/pulls";
  // The first pair is introduced by "?" and later ones by "&", as in
  // "/pulls?state=open&base=main"; an empty query leaves the address as it is.
  char separator = '?';
  for (const auto& [key, value] : query) {
    address += separator + pathSegment(key) + "=" + pathSegment(value);
    separator = '&';
  }
  return address;
}

// The one open pull request of the lookup answer that matches the identity exactly.
std::optional<RivuGitHubPullRequest> findExactOpenPullRequest(const Response& found,
                                                              const Identity& identity,
                                                              const std::string& webOrigin) {
  if (found.status != 200 || !found.body || !found.body->is_array()) {
    responseException("find-draft-pull-request", found);
  }
  // Points into the answer's body, which outlives this call. The loop goes on after a match
  // because a second one must be reported rather than ignored.
  const Value* match = nullptr;
  for (const Value& element : *found.body) {
    if (!element.is_object() || !pullRequestMatchesIdentity(element, identity)) continue;
    if (match != nullptr) {
      failPullRequest("duplicate-pull-requests",
                      "GitHub returned more than one open pull request for this branch.");
    }
    match = &element;
  }
  // An empty result tells the caller that it may create a pull request.
  if (match == nullptr) return std::nullopt;
  // A match with another head SHA, or one that is otherwise unacceptable, throws here and so stops
  // the run before a second pull request is created.
  return decodePullRequest(*match, identity, webOrigin);
}

}  // namespace

QCoro::Task<RivuGitHubPullRequest> RivuGitHubPullRequestService::findOrCreateDraft(
    DraftRequest request) {
  // Copied before the first suspension, so the Impl survives even if the service object is
  // destroyed while a request is running.
  const std::shared_ptr<Impl> impl = m;
  Identity identity;
  identity.repositoryId = requiredRepositoryId(request.providerRepositoryId);
  const std::string bearer = requiredToken(request.token);
  identity.headBranch = requiredBranch(request.headBranch, "headBranch");
  identity.headSha = requiredRevision(request.headSha, "headSha");
  identity.baseBranch = requiredBranch(request.baseBranch, "baseBranch");
  const std::string checkedTitle = requiredText(request.title, "title", kMaximumTitleLength);
  const std::string checkedBody = requiredText(request.body, "body", kMaximumBodyLength);

  // readRepository
  const std::string repositoryAddress = impl->apiBase + "/repositories/" + identity.repositoryId;
  // Requests are started outside co_await: GCC 12 mishandles temporaries inside it.
  auto readTask = impl->requestJson(bearer, "GET", repositoryAddress, std::nullopt);
  const Response read = co_await std::move(readTask);
  if (read.status != 200 || !read.body || !read.body->is_object()) {
    responseException("resolve-github-repository", read);
  }
  // Checked before the name is used, because the name from this answer determines the repository
  // that all later requests address.
  if (integerText(memberOrNull(*read.body, "id")) != identity.repositoryId) {
    failPullRequest("repository-identity-mismatch",
                    "GitHub returned a different repository identity.");
  }
  const Repository repository = requiredRepository(*read.body);
  identity.fullName = repository.fullName;

  // findExactOpenPullRequest
  const std::vector<std::pair<std::string, std::string>> lookupQuery = {
      {"state", "open"},
      {"head", repository.ownerLogin + ":" + identity.headBranch},
      {"base", identity.baseBranch},
      {"per_page", "100"}};
  // Kept for the repeated lookup after a 422. The head filter has GitHub's "owner:branch" form,
  // and its results are still compared by repository id and branch afterwards.
  const std::string lookupAddress = repositoryApiUri(impl->apiBase, repository, lookupQuery);
  auto lookupTask = impl->requestJson(bearer, "GET", lookupAddress, std::nullopt);
  const Response existing = co_await std::move(lookupTask);
  // A found pull request is returned as it is, whether draft or already open; the draft
  // requirement applies only to a newly created one.
  if (auto found = findExactOpenPullRequest(existing, identity, impl->webOrigin)) {
    co_return *found;
  }

  Value draft = Value::object();
  draft["title"] = checkedTitle;
  draft["head"] = identity.headBranch;
  draft["base"] = identity.baseBranch;
  draft["body"] = checkedBody;
  draft["draft"] = true;
  // Uses the same path as the lookup; the empty query makes it the collection address that accepts
  // a POST.
  const std::string createAddress = repositoryApiUri(impl->apiBase, repository, {});
  auto createTask = impl->requestJson(bearer, "POST", createAddress, std::move(draft));
  const Response created = co_await std::move(createTask);
  if (created.status == 201) {
    if (!created.body) {
      failPullRequest("invalid-pull-request-response",
                      "GitHub returned an incomplete pull request.");
    }
    RivuGitHubPullRequest pullRequest = decodePullRequest(*created.body, identity, impl->webOrigin);
    // Needed in addition to decodePullRequest, which also accepts the state "open".
    if (!pullRequest.isDraft()) {
      failPullRequest("created-pull-request-is-not-draft",
                      "GitHub did not create the checkpoint pull request as a draft.");
    }
    co_return pullRequest;
  }
  // GitHub also answers 422 for other validation errors, so only a matching pull request in the
  // second lookup turns it into success.
  if (created.status == 422) {
    // Another attempt may have created it a moment earlier.
    auto againTask = impl->requestJson(bearer, "GET", lookupAddress, std::nullopt);
    const Response again = co_await std::move(againTask);
    if (auto found = findExactOpenPullRequest(again, identity, impl->webOrigin)) {
      co_return *found;
    }
  }
  // Reports the create answer, not the second lookup, so an unresolved 422 keeps the reason GitHub
  // gave for refusing the creation.
  responseException("create-draft-pull-request", created);
}

}  // namespace trevix
