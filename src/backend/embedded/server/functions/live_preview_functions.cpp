/*
 * Runs a Live Preview request from asking to ending, and issues the single-use secrets that open
 * it. A request is stored under the requester's account and goes from "pending" through "claimed"
 * and "starting" to "ready", then ends as "stopped", "failed" or "expired"; "stopping" asks its
 * host to finish. Host and requester calls load it through loadRequest, which applies expiry
 * first, then check its state, change the value in memory and write it with touch. Links and
 * access capabilities are stored only as digests, and a registered host redeems them against the
 * ready request of its own session.
 */
#include "backend/embedded/server/functions/live_preview_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/live_preview_callables.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/email_sign_in_service.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/stored_paths.h"
#include "backend/embedded/server/idempotency_ledger.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <QtCore/QUrl>

#include <algorithm>
#include <array>
#include <utility>

namespace trevix {

namespace {

// Upper bounds for texts a host reports, in the UTF-16 code units that limitedText counts. An
// emoji outside the basic plane counts as two, so 1000 of them just fill a failure message.
constexpr std::size_t kMaximumPhaseLength = 64;
constexpr std::size_t kMaximumFailureCodeLength = 120;
constexpr std::size_t kMaximumFailureMessageLength = 2000;
constexpr std::size_t kMaximumRevisionLength = 200;
constexpr std::size_t kMaximumUrlLength = 2048;
constexpr std::size_t kCapabilityBytes = 32;  // 43 characters of base64url

// Nothing leaves these states. "stopping" is not among them, because the host still has to end its
// work and report it.
constexpr std::array<std::string_view, 3> kEndedStates = {"stopped", "failed", "expired"};

// Shared by the state checks, so a call that comes at the wrong moment fails with one code and
// only the message differs.
[[noreturn]] void precondition(std::string message) {
  throw CallableError("failed-precondition", std::move(message));
}

// A missing key, a null and a value of another type all read as empty text. The checks below build
// on that: a null "redeemedAtIso8601" means unspent, and an absent "archivedAtIso8601" means still
// in use.
std::string textOf(const Value& map, std::string_view key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool oneOf(std::string_view value, const auto& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A text a request read (trimmed), of at most `maximum` UTF-16 code units.
std::string limitedText(std::string value, std::string_view key, std::size_t maximum) {
  // A text of exactly the maximum passes. Longer ones are refused and not cut, so what is stored
  // is what was sent.
  if (text::utf16Length(value) > maximum) {
    throw CallableError("invalid-argument", "\"" + std::string(key) + "\" is too long.");
  }
  return value;
}

// Requests lie under the account that asked, so a lookup with the caller's account id cannot reach
// another account's request.
std::string livePreviewRequestsPath(const std::string& accountId) {
  return contract::backendPath({"accounts", accountId, "livePreviewRequests"});
}

std::string projectPath(const std::string& organizationId, const std::string& projectId) {
  return storedPath({"organizations", organizationId, "projects", projectId});
}

// Nested under its project, so a surface id is only found together with the project and
// organization it belongs to.
std::string surfacePath(const std::string& organizationId, const std::string& projectId,
                        const std::string& surfaceId) {
  return projectPath(organizationId, projectId) + "/previewSurfaces/" + surfaceId;
}

// The digest is the document's id, so a presented capability can be looked up directly while the
// stored path does not reveal it.
std::string grantPath(std::string_view capability) {
  return kLivePreviewGrants + "/" + sha256Hex(capability);
}

// A fresh single-use secret: 32 random bytes as 43 characters of base64url.
std::string newCapability() {
  // Also used for the preview browser tokens, which are stored by their digest in the same way.
  return base64UrlEncode(secureRandomBytes(kCapabilityBytes));
}

// The form newCapability produces: 32 bytes are 256 bits, and at 6 bits a character that takes 43
// characters without padding. Redeeming checks this before it hashes the text and looks it up.
bool isCapability(std::string_view capability) {
  return capability.size() == 43 && std::all_of(capability.begin(), capability.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// A relay address the host may publish: https on the quick-tunnel domain, default port, no user
// information. Anything else could send the user's browser, and its capability, elsewhere.
bool isRelayAddress(const std::string& address) {
  // Strict parsing refuses malformed input instead of repairing it. The suffix starts with a dot
  // and the host must be longer than it, so a subdomain passes while the bare domain, or a longer
  // name that merely ends in the same letters, does not. A missing port reads as 443. Path, query
  // and fragment are not examined here.
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  const std::string host = url.host().toLower().toStdString();
  const std::string suffix = "." + std::string(kQuickTunnelDomain);
  return url.isValid() && url.scheme() == QStringLiteral("https") && url.userInfo().isEmpty() &&
         url.port(443) == 443 && host.size() > suffix.size() && host.ends_with(suffix);
}

std::string relayOrigin(const std::string& address) {
  // Keeps only scheme and host, so a path or query in the published address does not end up in the
  // bootstrap link. Dropping the port loses nothing, since isRelayAddress accepts only 443, the
  // https default.
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  return "https://" + url.host().toLower().toStdString();
}

// The answer shape shared by the calls that return the request itself.
Value answerWith(const Value& request) {
  return Value{{"request", request}};
}

// The stored request, touched by its account; expiry is applied first (and committed on its own,
// so that a refusal after it still leaves the request expired).
struct StoredRequest {
  // The full document path travels with the value, so touch and expireIfDue write back to where it
  // was read.
  std::string path;
  Value request;
};

// Returns true only when this call expired the request; one that had already ended gives false, so
// callers still have to look at the state.
bool expireIfDue(ServerContext& context, StoredRequest& stored) {
  const std::string state = textOf(stored.request, "state");
  // An ended request keeps its final state even after its time has passed, and keepAlive switches
  // expiry off altogether.
  if (oneOf(state, kEndedStates) || stored.request.value("keepAlive", false) == true) return false;
  const std::optional<Instant> expiresAt = parseIso8601(textOf(stored.request, "expiresAtIso8601"));
  const Instant now = context.clock().now();
  // The expiry instant itself is too late, and a missing or unreadable expiry counts as due, so a
  // request without a valid end does not stay open forever.
  if (expiresAt && *expiresAt > now) return false;
  stored.request["state"] = "expired";
  stored.request["updatedAtIso8601"] = now.toIso8601();
  context.set(stored.path, documentDataFromValue(stored.request));
  context.commit();
  return true;
}

// Throws when the request is missing but returns an expired one like any other. Callers that need
// an open request follow up with requireNotEnded or a stricter check.
StoredRequest loadRequest(ServerContext& context, const std::string& accountId,
                          const std::string& requestId) {
  StoredRequest stored{livePreviewRequestsPath(accountId) + "/" + requestId, Value()};
  const std::optional<DocumentData> document = context.get(stored.path);
  if (!document) throw CallableError("not-found", "This Preview request does not exist.");
  stored.request = toValue(*document);
  // The result can be ignored because the new state is already in the loaded value.
  expireIfDue(context, stored);
  return stored;
}

void requireNotEnded(const StoredRequest& stored) {
  const std::string state = textOf(stored.request, "state");
  // Tested before the general case, as "expired" is an ended state too and would otherwise get the
  // less exact message.
  if (state == "expired") precondition("This Preview request has expired.");
  if (oneOf(state, kEndedStates)) precondition("This Preview request has ended.");
}

// Refuses the states before "ready" and also "stopping", so no new link or access is given for a
// preview that is being shut down.
void requireReady(const StoredRequest& stored) {
  requireNotEnded(stored);
  if (textOf(stored.request, "state") != "ready") precondition("This Preview is not ready yet.");
}

// Writes the whole request, so callers make their changes first; whatever they change afterwards
// is not stored by this call.
void touch(ServerContext& context, StoredRequest& stored) {
  stored.request["updatedAtIso8601"] = context.clock().now().toIso8601();
  context.set(stored.path, documentDataFromValue(stored.request));
}

// ---- the host side ----

struct HostRequest {
  // The proved host together with the request it acts on; the checks below compare the two.
  AuthenticatedHost host;
  StoredRequest stored;
};

// A registered launch of the request's host. The request lies in the host's own account, so
// another account's host never finds it.
HostRequest hostRequest(ServerContext& context, AuthenticatedHost host,
                        const std::string& requestId) {
  StoredRequest stored = loadRequest(context, host.accountId, requestId);
  // The account may have several Macs, and all of them find the request, so the host id decides
  // which one may work on it.
  if (textOf(stored.request, "hostId") != host.hostId) {
    throw CallableError("permission-denied", "This Preview request is meant for another Mac.");
  }
  return HostRequest{std::move(host), std::move(stored)};
}

// The launch is proved before the request is loaded, because the proof supplies the account whose
// requests are searched.
HostRequest hostRequest(ServerContext& context, const contract::LivePreviewHostCall& call) {
  return hostRequest(context, requireRegisteredHost(context, call.launch), call.requestId);
}

// Work on a claimed request belongs to the launch that claimed it.
void requireClaimedBy(const HostRequest& call) {
  // An ended request is refused before ownership is looked at, so the host learns that its work is
  // over and not that it belongs to someone else.
  requireNotEnded(call.stored);
  const std::string state = textOf(call.stored.request, "state");
  // Needs its own check: a new request already carries the host's active session, so the
  // comparison below would pass for a launch that never claimed it.
  if (state == "pending") precondition("This Preview request has not been claimed.");
  if (textOf(call.stored.request, "hostSessionId") != call.host.sessionId) {
    precondition("This Preview request belongs to another launch of this Mac.");
  }
}

// For reports that only make sense during startup. Once the requester has asked to stop, the state
// is "stopping" and the next progress report is refused.
void requireStarting(const HostRequest& call) {
  requireClaimedBy(call);
  const std::string state = textOf(call.stored.request, "state");
  if (state != "claimed" && state != "starting") {
    precondition("This Preview request is no longer starting.");
  }
}

// Gives the request to the calling launch. It may be pending, or claimed or starting under an
// older launch of the same Mac.
QCoro::Task<contract::MapAnswer> claimLivePreviewRequest(
    ServerContext& context, contract::ClaimLivePreviewRequest::Request given) {
  HostRequest call = hostRequest(context, given.call);
  requireNotEnded(call.stored);
  Value& request = call.stored.request;
  const std::string state = textOf(request, "state");
  // This can be true for a request nobody has claimed, since creation fills in the session active
  // at that time. The state therefore has to be tested along with it.
  const bool ownLaunch = textOf(request, "hostSessionId") == call.host.sessionId;
  // Refused for every launch, so a claim cannot turn a requested stop back into running work.
  if (state == "stopping") precondition("This Preview request is stopping.");
  // A claim repeated by its launch is answered as it stands; a newer launch of the host takes
  // over what an older one left unfinished (only the registered launch gets this far).
  if (state == "ready" && !ownLaunch) {
    precondition("This Preview request belongs to another launch of this Mac.");
  }
  // Returned without a write, so the claim time and the startup phase already reported survive a
  // repeated claim.
  if (state != "pending" && ownLaunch) co_return contract::MapAnswer{answerWith(request)};
  request["state"] = "claimed";
  request["hostSessionId"] = call.host.sessionId;
  // A phase left by the older launch would describe work that is not going on any more.
  request["startupPhase"] = nullptr;
  request["claimedAtIso8601"] = context.clock().now().toIso8601();
  touch(context, call.stored);
  co_return contract::MapAnswer{answerWith(request)};
}

// Stores the phase the host names and moves the request to "starting". It may be called again for
// each new phase.
QCoro::Task<contract::MapAnswer> reportLivePreviewProgress(
    ServerContext& context, contract::ReportLivePreviewProgress::Request given) {
  HostRequest call = hostRequest(context, given.call);
  const std::string phase = limitedText(std::move(given.phase), "phase", kMaximumPhaseLength);
  // Only ASCII letters and digits are taken, and at least one: "building2" passes, while "step-2"
  // and an empty text are refused.
  if (phase.empty() || !std::all_of(phase.begin(), phase.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      })) {
    throw CallableError("invalid-argument", "\"phase\" is missing or invalid.");
  }
  requireStarting(call);
  call.stored.request["state"] = "starting";
  call.stored.request["startupPhase"] = phase;
  touch(context, call.stored);
  co_return contract::MapAnswer{answerWith(call.stored.request)};
}

// Binds a request to the surface its host found and notes that surface's revision. The state stays
// as it is, so startup goes on afterwards.
QCoro::Task<contract::MapAnswer> reportLivePreviewSurfaceDiscovered(
    ServerContext& context, contract::ReportLivePreviewSurfaceDiscovered::Request given) {
  HostRequest call = hostRequest(context, given.call);
  const std::string& surfaceId = given.surfaceId;
  requireStarting(call);
  Value& request = call.stored.request;
  const std::string named = textOf(request, "surfaceId");
  // A request made without a surface takes whichever one the host finds; one that names a surface
  // accepts only the same id, which also lets a repeated report through.
  if (!named.empty() && named != surfaceId) {
    precondition("This Preview request names another preview surface.");
  }
  // Organization and project come from the stored request, so a host cannot attach a surface of
  // another project.
  const std::optional<DocumentData> surface = context.get(
      surfacePath(textOf(request, "organizationId"), textOf(request, "projectId"), surfaceId));
  const Value surfaceValue = surface ? toValue(*surface) : Value();
  // An archived surface is answered like a missing one.
  if (!surface || !textOf(surfaceValue, "archivedAtIso8601").empty()) {
    throw CallableError("not-found", "This preview surface does not exist.");
  }
  request["surfaceId"] = surfaceId;
  request["surfaceRevision"] = surfaceValue.value("revision", Value(0));
  touch(context, call.stored);
  co_return contract::MapAnswer{answerWith(request)};
}

// Publishes the relay address and starts the lifetime of the ready preview.
QCoro::Task<contract::MapAnswer> reportLivePreviewReady(
    ServerContext& context, contract::ReportLivePreviewReady::Request given) {
  HostRequest call = hostRequest(context, given.call);
  const std::string& relaySessionId = given.relaySessionId;
  const std::string sourceRevision =
      limitedText(std::move(given.sourceRevision), "sourceRevision", kMaximumRevisionLength);
  const std::string publicUrl =
      limitedText(std::move(given.publicUrl), "publicUrl", kMaximumUrlLength);
  // Checked when it is stored, as later access links send a browser to this address.
  if (!isRelayAddress(publicUrl)) {
    throw CallableError("invalid-argument", "\"publicUrl\" is not a relay address.");
  }
  Value& request = call.stored.request;
  requireClaimedBy(call);
  const std::string state = textOf(request, "state");
  // The same relay session, address and revision again is a repeat: it is answered without a
  // write, so the ready time and the expiry do not move. A change in one of the three goes on and
  // renews both.
  if (state == "ready" && textOf(request, "relaySessionId") == relaySessionId &&
      textOf(request, "publicUrl") == publicUrl &&
      textOf(request, "sourceRevision") == sourceRevision) {
    co_return contract::MapAnswer{answerWith(request)};
  }
  // A ready preview moves to a new relay or revision as its host reports them.
  if (state != "claimed" && state != "starting" && state != "ready") {
    precondition("This Preview request is no longer starting.");
  }
  const Instant now = context.clock().now();
  request["state"] = "ready";
  request["startupPhase"] = "ready";
  request["relaySessionId"] = relaySessionId;
  request["sourceRevision"] = sourceRevision;
  request["publicUrl"] = publicUrl;
  request["readyAtIso8601"] = now.toIso8601();
  // Counted from now and not from the request, so time spent on startup does not shorten the ready
  // preview.
  request["expiresAtIso8601"] = (now + kLivePreviewRequestLifetime).toIso8601();
  touch(context, call.stored);
  co_return contract::MapAnswer{answerWith(request)};
}

// Ends the request with the host's reason, from any state that is still open, "stopping" included.
QCoro::Task<contract::MapAnswer> reportLivePreviewFailure(
    ServerContext& context, contract::ReportLivePreviewFailure::Request given) {
  HostRequest call = hostRequest(context, given.call);
  const std::string code =
      limitedText(std::move(given.failureCode), "failureRivu", kMaximumFailureCodeLength);
  const std::string message =
      limitedText(std::move(given.failureMessage), "failureMessage", kMaximumFailureMessageLength);
  // The code is required, while an empty message is allowed and stored as null.
  if (code.empty()) throw CallableError("invalid-argument", "\"failureRivu\" is missing.");
  Value& request = call.stored.request;
  // Must come before requireNotEnded, which would refuse a failed request. The code and message of
  // the first report are kept.
  if (textOf(request, "state") == "failed") co_return contract::MapAnswer{answerWith(request)};
  requireNotEnded(call.stored);
  // A pending request has no claimer to compare with, so any registered launch of its host may
  // fail it before claiming.
  if (textOf(request, "state") != "pending") requireClaimedBy(call);
  request["state"] = "failed";
  request["failureRivu"] = code;
  request["failureMessage"] = message.empty() ? Value(nullptr) : Value(message);
  request["failedAtIso8601"] = context.clock().now().toIso8601();
  touch(context, call.stored);
  co_return contract::MapAnswer{answerWith(request)};
}

// Ends the request at once: a host stops only after its own work ended.
QCoro::Task<Value> stopByHost(ServerContext& context, HostRequest call) {
  Value& request = call.stored.request;
  const std::string state = textOf(request, "state");
  // An ended request is answered as it is, so a stop after a failure does not replace "failed"
  // with "stopped".
  if (oneOf(state, kEndedStates)) co_return answerWith(request);
  // A pending request can be stopped by its host without a claim; after that only the claiming
  // launch may do it.
  if (state != "pending") requireClaimedBy(call);
  request["state"] = "stopped";
  request["stoppedAtIso8601"] = context.clock().now().toIso8601();
  touch(context, call.stored);
  co_return answerWith(request);
}

// ---- the requester's side ----

struct Device {
  // The host id is the last segment of the device document's path, kept beside the device's
  // fields.
  std::string hostId;
  Value document;
};

// The account's hosts with a registered launch that may take work.
std::vector<Device> eligibleHosts(ServerContext& context, const std::string& accountId) {
  std::vector<Device> hosts;
  // Ordered by document id, so the list of choices keeps the same order from one call to the next.
  const Query query =
      Query(CollectionReference(contract::backendPath({"accounts", accountId, "devices"})))
          .orderBy(FieldPath::documentId());
  for (const StoredDocument& document : context.query(query)) {
    if (!document.data) continue;
    Value device = toValue(*document.data);
    const bool revoked = !textOf(device, "revokedAtIso8601").empty();
    // A device without this field counts as eligible; only an explicit false rules it out. The
    // other conditions must hold as well: not revoked, "active", and with a session registered.
    const bool eligible = device.value("sessionEligible", true) != false;
    if (revoked || !eligible || textOf(device, "status") != "active" ||
        textOf(device, "activeSessionId").empty()) {
      continue;
    }
    const std::string path = document.path;
    // Takes what follows the last slash, so "accounts/a1/devices/mac7" gives "mac7".
    hosts.push_back(Device{path.substr(path.rfind('/') + 1), std::move(device)});
  }
  return hosts;
}

// What the user sees to choose a Mac. Only these fields are passed on, so the session id stays
// out, and a detail the device lacks is left out instead of being sent empty.
Value hostChoice(const Device& device) {
  Value choice{{"hostId", device.hostId}};
  for (const char* key : {"displayName", "platform", "lastSeenAtIso8601"}) {
    const std::string value = textOf(device.document, key);
    if (!value.empty()) choice[key] = value;
  }
  return choice;
}

// An open request of the same project, surface and host that the caller may use again.
std::optional<StoredRequest> reusableRequest(ServerContext& context, const std::string& accountId,
                                             const std::string& organizationId,
                                             const std::string& projectId,
                                             const std::string& surfaceId, const Device& host) {
  // Limited to the chosen host, so a request open on another Mac of the account is not returned in
  // its place.
  const Query query =
      Query(CollectionReference(livePreviewRequestsPath(accountId)))
          .where("organizationId", FilterOperator::Equal, BackendValue(organizationId))
          .where("projectId", FilterOperator::Equal, BackendValue(projectId))
          .where("hostId", FilterOperator::Equal, BackendValue(host.hostId))
          .orderBy(FieldPath::documentId());
  const Instant now = context.clock().now();
  for (const StoredDocument& document : context.query(query)) {
    if (!document.data) continue;
    Value request = toValue(*document.data);
    const std::string state = textOf(request, "state");
    // Without a surface id in the call, a request for any surface of the project will do.
    if (!surfaceId.empty() && textOf(request, "surfaceId") != surfaceId) continue;
    // A stopping request is not ended yet, but joining it would give the caller a preview about to
    // disappear.
    if (state == "stopping" || oneOf(state, kEndedStates)) continue;
    // A ready preview of an earlier launch has lost its relay.
    if (state == "ready" &&
        textOf(request, "hostSessionId") != textOf(host.document, "activeSessionId")) {
      continue;
    }
    const std::optional<Instant> expiresAt = parseIso8601(textOf(request, "expiresAtIso8601"));
    // The same rule as in expireIfDue, but a due request is only passed over here; it is marked
    // "expired" when it is next loaded.
    if (request.value("keepAlive", false) != true && (!expiresAt || *expiresAt <= now)) continue;
    return StoredRequest{document.path, std::move(request)};
  }
  return std::nullopt;
}

// Answers with an open request for the chosen Mac or creates one. When the account has several
// eligible Macs and none was named, it returns the list to choose from.
QCoro::Task<contract::MapAnswer> requestLivePreview(ServerContext& context,
                                                    contract::RequestLivePreview::Request given) {
  const std::string& organizationId = given.organizationId;
  const std::string& projectId = given.projectId;
  const std::string surfaceId = given.surfaceId.value_or(std::string());
  const std::string hostId = given.hostId.value_or(std::string());
  const std::string& idempotencyKey = given.idempotencyKey;
  const bool keepAlive = given.keepAlive;
  const std::string accountId = requireActiveMember(context, organizationId);

  // The account is part of the key, so two accounts that happen to send the same idempotency key
  // do not get each other's answers.
  const IdempotencyLedger::Key key{"requestLivePreview", accountId, idempotencyKey};
  // The recorded answer is returned as it was given, so the request in it shows its state from
  // then and may have moved on since.
  if (std::optional<Value> answered = context.ledger().answer(key)) {
    Value again = std::move(*answered);
    again["idempotent"] = true;
    co_return contract::MapAnswer{std::move(again)};
  }
  const std::optional<DocumentData> project = context.get(projectPath(organizationId, projectId));
  if (!project) throw CallableError("not-found", "This project does not exist.");
  std::int64_t surfaceRevision = 0;
  if (!surfaceId.empty()) {
    const std::optional<DocumentData> surface =
        context.get(surfacePath(organizationId, projectId, surfaceId));
    const Value surfaceValue = surface ? toValue(*surface) : Value();
    if (!surface || !textOf(surfaceValue, "archivedAtIso8601").empty()) {
      throw CallableError("not-found", "This preview surface does not exist.");
    }
    const Value revision = surfaceValue.value("revision", Value(0));
    // A revision that is not an integer is recorded as 0, the same as a surface without one.
    surfaceRevision = revision.is_number_integer() ? revision.get<std::int64_t>() : 0;
  }

  const std::vector<Device> hosts = eligibleHosts(context, accountId);
  const Device* chosen = nullptr;
  if (!hostId.empty()) {
    // A host named by the caller must be among the eligible ones, so an id from another account or
    // of an offline Mac is refused.
    const auto it = std::find_if(hosts.begin(), hosts.end(),
                                 [&hostId](const Device& d) { return d.hostId == hostId; });
    if (it == hosts.end()) precondition("That Mac is not online to serve Preview.");
    // Points into hosts, which has to outlive it and stay unchanged until the answer is built.
    chosen = &*it;
  } else if (hosts.empty()) {
    precondition("No Mac of this account is online to serve Preview.");
  } else if (hosts.size() > 1) {
    // The caller asks again with the chosen host, possibly with the same key: not recorded.
    Value choices = Value::array();
    for (const Device& host : hosts) choices.push_back(hostChoice(host));
    co_return contract::MapAnswer{
        Value{{"selectionRequired", true}, {"eligibleHosts", std::move(choices)}}};
  } else {
    // With a single eligible Mac there is nothing to choose, so it is taken without asking.
    chosen = &hosts.front();
  }

  Value answer;
  if (std::optional<StoredRequest> reused =
          reusableRequest(context, accountId, organizationId, projectId, surfaceId, *chosen)) {
    // keepAlive is only ever switched on for a request in use. A later call without it leaves it
    // on, so one caller does not cut short what another asked to keep.
    if (keepAlive && reused->request.value("keepAlive", false) != true) {
      reused->request["keepAlive"] = true;
      touch(context, *reused);
    }
    answer = Value{{"selectionRequired", false}, {"request", reused->request}};
  } else {
    const Instant now = context.clock().now();
    // The id is both a field of the request and the last part of its path, and grants later refer
    // to the request by it.
    const std::string requestId = uuidV4();
    const Value projectValue = toValue(*project);
    // Relay, address and revision start empty until the host reports ready. The session is the one
    // active now; a claim by a newer launch replaces it.
    Value request{
        {"id", requestId},
        {"organizationId", organizationId},
        {"projectId", projectId},
        {"repositoryId", textOf(projectValue, "repositoryId")},
        {"surfaceId", surfaceId},
        {"surfaceRevision", surfaceRevision},
        {"sourceLane", "main"},
        {"requestedByAccountId", accountId},
        {"hostId", chosen->hostId},
        {"hostSessionId", textOf(chosen->document, "activeSessionId")},
        {"hostDisplayName", textOf(chosen->document, "displayName")},
        {"state", "pending"},
        {"sourceRevision", ""},
        {"relaySessionId", ""},
        {"publicUrl", ""},
        {"requestedAtIso8601", now.toIso8601()},
        {"updatedAtIso8601", now.toIso8601()},
        {"expiresAtIso8601", (now + kLivePreviewRequestLifetime).toIso8601()},
        {"failureRivu", nullptr},
        {"failureMessage", nullptr},
        {"keepAlive", keepAlive},
        {"startupPhase", nullptr},
    };
    context.set(livePreviewRequestsPath(accountId) + "/" + requestId,
                documentDataFromValue(request));
    answer = Value{{"selectionRequired", false}, {"request", std::move(request)}};
  }
  // The record commits with the request, or neither does.
  context.commit([&] { context.ledger().record(key, answer); });
  co_return contract::MapAnswer{std::move(answer)};
}

// Serves both sides: a call with a launch comes from the host and ends the request, and one
// without comes from the requester and may only ask for the end.
QCoro::Task<contract::MapAnswer> stopLivePreview(ServerContext& context,
                                                 contract::StopLivePreview::Request given) {
  if (given.launch) {
    HostRequest call = hostRequest(
        context,
        contract::LivePreviewHostCall{.launch = *given.launch, .requestId = given.requestId});
    co_return contract::MapAnswer{co_await stopByHost(context, std::move(call))};
  }
  const std::string& accountId = context.requireAccount();
  StoredRequest stored = loadRequest(context, accountId, given.requestId);
  const std::string state = textOf(stored.request, "state");
  // A second stop changes nothing, so the time of the first stop request is kept.
  if (state == "stopping" || oneOf(state, kEndedStates)) {
    co_return contract::MapAnswer{answerWith(stored.request)};
  }
  // Nobody works on a pending request yet; a claimed one is stopped by its host, which sees
  // "stopping" in its feed.
  const Instant now = context.clock().now();
  // A pending request goes straight to "stopped" with "stoppedAtIso8601". A ready one goes to
  // "stopping" with "stopRequestedAtIso8601" and becomes "stopped" once its host reports back
  // through stopByHost.
  stored.request["state"] = state == "pending" ? "stopped" : "stopping";
  stored.request[state == "pending" ? "stoppedAtIso8601" : "stopRequestedAtIso8601"] =
      now.toIso8601();
  touch(context, stored);
  co_return contract::MapAnswer{answerWith(stored.request)};
}

// Spent and expired grants of the account go when it is granted another, so they do not pile up.
void pruneGrants(ServerContext& context, const std::string& accountId) {
  // Bound to one account, so granting a capability never touches another account's grants.
  const Query query = Query(CollectionReference(kLivePreviewGrants))
                          .where("accountId", FilterOperator::Equal, BackendValue(accountId))
                          .orderBy(FieldPath::documentId());
  const Instant now = context.clock().now();
  for (const StoredDocument& document : context.query(query)) {
    if (!document.data) continue;
    const Value grant = toValue(*document.data);
    const std::optional<Instant> expiresAt = parseIso8601(textOf(grant, "expiresAtIso8601"));
    // An unreadable expiry counts as expired. Unspent grants that still have time stay, so a new
    // link does not cancel one handed out earlier.
    if (!textOf(grant, "redeemedAtIso8601").empty() || !expiresAt || *expiresAt <= now) {
      context.remove(document.path);
    }
  }
}

// A request stays in its account after its member left the organization; it opens nothing more.
void requireStillMember(ServerContext& context, const StoredRequest& stored) {
  // The organization is taken from the stored request, as the calls that use this name only a
  // request id.
  requireActiveMember(context, textOf(stored.request, "organizationId"));
}

// A single-use capability for the caller's ready request, kept only as its digest.
std::string grantCapability(ServerContext& context, const StoredRequest& stored,
                            const std::string& accountId, std::string_view kind,
                            Instant expiresAt) {
  // Runs before the new grant is set, so it only has older ones to look at.
  pruneGrants(context, accountId);
  std::string capability = newCapability();
  // The host id is copied into the grant, so redeeming can refuse another Mac of the same account.
  // The returned text is the only copy of the capability itself.
  context.set(grantPath(capability), documentDataFromValue(Value{
                                         {"kind", kind},
                                         {"accountId", accountId},
                                         {"requestId", textOf(stored.request, "id")},
                                         {"hostId", textOf(stored.request, "hostId")},
                                         {"createdAtIso8601", context.clock().now().toIso8601()},
                                         {"expiresAtIso8601", expiresAt.toIso8601()},
                                         {"redeemedAtIso8601", nullptr},
                                     }));
  return capability;
}

QCoro::Task<contract::MapAnswer> createLivePreviewLink(
    ServerContext& context, contract::CreateLivePreviewLink::Request given) {
  const std::string& accountId = context.requireAccount();
  StoredRequest stored = loadRequest(context, accountId, given.requestId);
  // Membership is checked before readiness, so a former member gets no word on the state of the
  // preview.
  requireStillMember(context, stored);
  requireReady(stored);
  const Instant expiresAt = context.clock().now() + kLivePreviewLinkLifetime;
  const std::string capability = grantCapability(context, stored, accountId, "link", expiresAt);
  // The capability stands in the fragment, which browsers do not send with the request, so it
  // stays out of the server's view and its logs until the page uses it.
  co_return contract::MapAnswer{
      Value{{"url", "https://live-preview." + std::string(kFunctionsHostDomain) +
                        "/openLivePreview#access=" + capability},
            {"expiresAtIso8601", expiresAt.toIso8601()}}};
}

QCoro::Task<contract::MapAnswer> createLivePreviewAccess(
    ServerContext& context, contract::CreateLivePreviewAccess::Request given) {
  const std::string& accountId = context.requireAccount();
  const std::string& requestId = given.requestId;
  StoredRequest stored = loadRequest(context, accountId, requestId);
  requireStillMember(context, stored);
  requireReady(stored);
  const std::string publicUrl = textOf(stored.request, "publicUrl");
  // Tested again although the ready report checked it, because this call builds a link that
  // carries a capability to that host.
  if (!isRelayAddress(publicUrl)) precondition("This Preview has no relay address.");
  const Instant expiresAt = context.clock().now() + kLivePreviewAccessLifetime;
  const std::string capability = grantCapability(context, stored, accountId, "access", expiresAt);
  // The link is built from the relay's origin alone, with a fixed path, and the capability again
  // goes in the fragment.
  co_return contract::MapAnswer{
      Value{{"requestId", requestId},
            {"capability", capability},
            {"bootstrapUrl",
             relayOrigin(publicUrl) + "/.trevix/live-preview/bootstrap#capability=" + capability},
            {"expiresAtIso8601", expiresAt.toIso8601()}}};
}

// A refusal of a capability says nothing about why: the relay only learns it was not accepted.
QCoro::Task<contract::MapAnswer> redeemLivePreviewAccess(
    ServerContext& context, contract::RedeemLivePreviewAccess::Request given) {
  // An unregistered launch fails with an error; from here on, a capability that is not accepted
  // gets the plain refused answer instead.
  const AuthenticatedHost host = requireRegisteredHost(context, given.launch);
  const std::string& capability = given.capability;
  const contract::MapAnswer refused{Value{{"redeemed", false}}};
  // Text of the wrong form is turned away without hashing or a lookup.
  if (!isCapability(capability)) co_return refused;
  const std::string path = grantPath(capability);
  const std::optional<DocumentData> document = context.get(path);
  if (!document) co_return refused;
  Value grant = toValue(*document);
  const Instant now = context.clock().now();
  const std::optional<Instant> expiresAt = parseIso8601(textOf(grant, "expiresAtIso8601"));
  // All of these must hold: the grant belongs to this account and this Mac, was never redeemed,
  // and still has time. The expiry instant itself is too late.
  if (textOf(grant, "accountId") != host.accountId || textOf(grant, "hostId") != host.hostId ||
      !textOf(grant, "redeemedAtIso8601").empty() || !expiresAt || *expiresAt <= now) {
    co_return refused;
  }
  // Read directly and not through loadRequest, which would throw "not-found" and so reveal more
  // than a refusal.
  const std::optional<DocumentData> requestDocument =
      context.get(livePreviewRequestsPath(host.accountId) + "/" + textOf(grant, "requestId"));
  if (!requestDocument) co_return refused;
  StoredRequest stored{livePreviewRequestsPath(host.accountId) + "/" + textOf(grant, "requestId"),
                       toValue(*requestDocument)};
  // The request must still be open, ready and served by the calling session, so a capability
  // granted before the Mac restarted is refused to the new launch until it reports ready itself.
  // The expiry commits at once, which is why the grant is changed only after this check.
  if (expireIfDue(context, stored) || textOf(stored.request, "state") != "ready" ||
      textOf(stored.request, "hostSessionId") != host.sessionId) {
    co_return refused;
  }
  // Spent in the same commit that answers: a second redeem, even a concurrent one, is refused.
  grant["redeemedAtIso8601"] = now.toIso8601();
  // Notes which session spent the grant. The grant stays stored as spent until pruneGrants removes
  // it.
  grant["redeemedBySessionId"] = host.sessionId;
  context.set(path, documentDataFromValue(grant));
  co_return contract::MapAnswer{
      Value{{"redeemed", true},
            {"requestId", textOf(stored.request, "id")},
            {"relaySessionId", textOf(stored.request, "relaySessionId")}}};
}

// Gives a member a token for one preview surface, stored by its digest with the account,
// organization, project and surface it was issued for. No preview request is involved.
QCoro::Task<contract::MapAnswer> verifyPreviewBrowser(
    ServerContext& context, contract::VerifyPreviewBrowser::Request given) {
  const std::string& organizationId = given.organizationId;
  const std::string& projectId = given.projectId;
  const std::string& surfaceId = given.surfaceId;
  const std::string accountId = requireActiveMember(context, organizationId);
  const std::optional<DocumentData> surface =
      context.get(surfacePath(organizationId, projectId, surfaceId));
  // Checked before a token is made, so none is issued for a missing or archived surface.
  if (!surface || !textOf(toValue(*surface), "archivedAtIso8601").empty()) {
    throw CallableError("not-found", "This preview surface does not exist.");
  }
  const Instant expiresAt = context.clock().now() + kPreviewBrowserTokenLifetime;
  const std::string token = newCapability();
  context.set(kPreviewBrowserTokens + "/" + sha256Hex(token),
              documentDataFromValue(Value{{"accountId", accountId},
                                          {"organizationId", organizationId},
                                          {"projectId", projectId},
                                          {"surfaceId", surfaceId},
                                          {"expiresAtIso8601", expiresAt.toIso8601()}}));
  // Microseconds divided by 1000 give whole milliseconds, rounded down: 1700000000123456 becomes
  // 1700000000123.
  co_return contract::MapAnswer{
      Value{{"token", token}, {"expireTimeMillis", expiresAt.microsecondsSinceEpoch() / 1000}}};
}

}  // namespace

// Returns a function that adds these callables to a registry. The options set here decide only
// when sign-in is checked; each handler still does its own membership, host and state checks.
FunctionModule livePreviewFunctions() {
  return [](FunctionRegistry& registry) {
    // A member's request and a browser's verification read the payload before the membership.
    registry.addCallable<contract::RequestLivePreview>(&requestLivePreview);
    registry.addCallable<contract::VerifyPreviewBrowser>(&verifyPreviewBrowser);
    // The other calls are signed in before they are read: "unauthenticated" comes first.
    const CallableOptions signedIn{.signedIn = true};
    registry.addCallable<contract::CreateLivePreviewLink>(&createLivePreviewLink, signedIn);
    registry.addCallable<contract::CreateLivePreviewAccess>(&createLivePreviewAccess, signedIn);
    registry.addCallable<contract::StopLivePreview>(&stopLivePreview, signedIn);
    registry.addCallable<contract::RedeemLivePreviewAccess>(&redeemLivePreviewAccess, signedIn);
    registry.addCallable<contract::ClaimLivePreviewRequest>(&claimLivePreviewRequest, signedIn);
    registry.addCallable<contract::ReportLivePreviewProgress>(&reportLivePreviewProgress, signedIn);
    registry.addCallable<contract::ReportLivePreviewSurfaceDiscovered>(
        &reportLivePreviewSurfaceDiscovered, signedIn);
    registry.addCallable<contract::ReportLivePreviewReady>(&reportLivePreviewReady, signedIn);
    registry.addCallable<contract::ReportLivePreviewFailure>(&reportLivePreviewFailure, signedIn);
  };
}

}  // namespace trevix
