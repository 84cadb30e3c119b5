/*
 * Reads a project's preview surfaces as a live stream and stores one surface through a backend
 * callable. Observation goes from a document query through a relay that turns each snapshot into a
 * filtered, sorted list. An upsert normalizes its input, makes the call, then checks the answer
 * against what was asked before returning it. Both paths end in exceptionFor, which gives failures
 * one exception type and the operation's name. The streams and calls capture the backend service
 * they need, not the gateway.
 */
#include "gateway/preview/rivu_preview_surface_gateway_impl.h"

#include "backend/api/backend.h"
#include "backend/api/backend_error.h"
#include "backend/api/callable_functions.h"
#include "backend/contract/preview_surface_callables.h"
#include "backend/api/document_store.h"
#include "backend/api/query.h"
#include "base/field_reader.h"
#include "base/text.h"
#include "gateway/core/call_callable.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/stream_relay_p.h"
#include "gateway/core/translated_failures_p.h"
#include "gateway/preview/preview_documents_p.h"
#include "models/record_format_error.h"

#include <algorithm>
#include <array>
#include <utility>

namespace trevix {

namespace {

using Paths = RivuFoundationPaths;

constexpr std::string_view kObserve = "observe-preview-surfaces";
constexpr std::string_view kUpsert = "upsert-preview-surface";
constexpr std::array<std::string_view, 3> kSurfaceTimestampKeys = {"createdAt", "updatedAt", "archivedAt"};
constexpr std::array<std::string_view, 3> kAdapterKeys = {"flutter", "flutterWeb", "web"};

// Throws the family's own exception type, so exceptionFor later passes it on unchanged and the
// "data-loss" code reaches the caller.
[[noreturn]] void dataLoss(std::string_view message) {
  throw RivuFoundationException("data-loss", std::string(kUpsert), std::string(message));
}

// Builds the whole list afresh from each snapshot. A document that fromMap refuses throws out of
// here, so no partial list is returned.
std::vector<RivuPreviewSurface> liveSurfaces(const QuerySnapshot& snapshot,
                                             const std::string& organizationId,
                                             const std::string& projectId) {
  std::vector<RivuPreviewSurface> surfaces;
  for (const DocumentSnapshot& document : snapshot.documents()) {
    Value map = preview_documents::withTimestampTwins(document.data(), kSurfaceTimestampKeys);
    // The document's id and the ids of the queried path overwrite any fields of the same name, so
    // a surface always carries the location it was read from. This must come before fromMap.
    map["id"] = document.id();
    map["organizationId"] = organizationId;
    map["projectId"] = projectId;
    RivuPreviewSurface surface = RivuPreviewSurface::fromMap(map);
    if (!surface.isArchived()) surfaces.push_back(std::move(surface));
  }
  // Stable, so surfaces with equal names keep the order the snapshot gave them.
  std::stable_sort(surfaces.begin(), surfaces.end(), [](const auto& a, const auto& b) {
    return text::compareUtf16(a.name, b.name) < 0;
  });
  return surfaces;
}

// A text of the upsert, trimmed; blank reads as none.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

CollectionReference RivuPreviewSurfacePaths::surfaces(std::string_view organizationId,
                                                      std::string_view projectId) {
  return Paths::project(organizationId, projectId).collection("previewSurfaces");
}

RivuPreviewSurfaceGatewayImpl::RivuPreviewSurfaceGatewayImpl(std::shared_ptr<Backend> backend)
    : m_backend(std::move(backend)) {}

RivuPreviewSurfaceGatewayImpl::~RivuPreviewSurfaceGatewayImpl() = default;

// Maps an error to the family's exception. One that already is a RivuFoundationException comes
// back as the same pointer, so its code and operation survive; anything else is wrapped with the
// original kept as its cause. Types not caught by name, and a null error, end with code "unknown"
// and the default message.
std::exception_ptr RivuPreviewSurfaceGatewayImpl::exceptionFor(const std::exception_ptr& error,
                                                               std::string operation) {
  std::string code = "unknown";
  std::string message = "The preview surface operation failed unexpectedly.";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RivuFoundationException&) {
    return error;
  } catch (const BackendError& e) {
    code = e.code();
    // A backend error without text still gets a readable message, while its code is kept as it
    // came.
    message = e.message().empty() ? "The preview surface operation failed." : e.message();
  } catch (const RecordDecodeError& e) {
    code = "invalid-argument";
    message = e.message();
  } catch (const RecordUnsupportedValueError& e) {
    code = "invalid-argument";
    message = e.message();
  } catch (const RecordFormatError& e) {
    code = "invalid-argument";
    message = e.message();
  } catch (...) {
  }
  return std::make_exception_ptr(
      RivuFoundationException(std::move(code), std::move(operation), std::move(message), error));
}

Stream<std::vector<RivuPreviewSurface>> RivuPreviewSurfaceGatewayImpl::observeSurfaces(
    std::string organizationId, std::string projectId) {
  // These checks run during the call itself, outside the translated stream, so what they throw
  // goes straight to the caller. The normalized ids are then used for both the query and the
  // records.
  organizationId = Paths::identifier(organizationId, "organizationId");
  projectId = Paths::identifier(projectId, "projectId");
  std::shared_ptr<DocumentStore> store = m_backend->services().documents;
  const Query query(RivuPreviewSurfacePaths::surfaces(organizationId, projectId));
  internal::StreamRelayHandlers<QuerySnapshot, std::vector<RivuPreviewSurface>> handlers;
  handlers.open = [store, query] { return store->snapshots(query); };
  handlers.data = [organizationId, projectId](
                      const QuerySnapshot& snapshot,
                      StreamController<std::vector<RivuPreviewSurface>>& out) {
    // A failed snapshot becomes an error event instead of escaping into the relay, and this
    // handler does not close the stream.
    try {
      out.add(liveSurfaces(snapshot, organizationId, projectId));
    } catch (...) {
      out.addError(std::current_exception());
    }
  };
  // Translation wraps the relay from outside, so it covers the listener's errors as well as those
  // added by the data handler above.
  return internal::translatedStream<std::vector<RivuPreviewSurface>>(
      internal::relayStream(std::move(handlers)),
      [](const std::exception_ptr& error) { return exceptionFor(error, std::string(kObserve)); });
}

QCoro::Task<RivuPreviewSurface> RivuPreviewSurfaceGatewayImpl::upsertSurface(
    RivuPreviewSurfaceUpsert upsert) {
  std::shared_ptr<CallableFunctions> functions = m_backend->services().functions;
  // The id checks sit inside this coroutine, not before it, so their failures pass through the
  // same translation as those of the call. The lambda owns the upsert, which therefore lasts
  // across the suspension.
  auto work = [functions, upsert = std::move(upsert)]() -> QCoro::Task<RivuPreviewSurface> {
    const std::string organizationId = Paths::identifier(upsert.organizationId, "organizationId");
    const std::string projectId = Paths::identifier(upsert.projectId, "projectId");
    contract::UpsertPreviewSurface::Request request{
        .organizationId = organizationId,
        .projectId = projectId,
        .surfaceId = std::nullopt,
        .name = text::trim(upsert.name),
        .adapterKey = text::trim(upsert.adapterKey),
        .rootPath = text::trim(upsert.rootPath),
        .entrypoint = present(upsert.entrypoint),
        .presentation = present(upsert.presentation),
        .preferredViewportWidth = upsert.preferredViewportWidth,
        .preferredViewportHeight = upsert.preferredViewportHeight,
        .configuration = upsert.configuration,
        .environmentVariableKeys = upsert.environmentVariableKeys,
        .idempotencyKey = Paths::identifier(upsert.idempotencyKey, "idempotencyKey")};
    // A blank id such as "  " is left as none and never reaches the identifier check; a non-blank
    // one must pass it.
    if (upsert.surfaceId && !text::trim(*upsert.surfaceId).empty()) {
      request.surfaceId = Paths::identifier(*upsert.surfaceId, "surfaceId");
    }

    Value answer;
    // Only an unreadable answer is reworded here. Backend errors leave the block untouched and
    // keep their own code through exceptionFor.
    try {
      answer = (co_await callCallable<contract::UpsertPreviewSurface>(functions, std::move(request)))
                   .surface;
    } catch (const FieldReadError&) {
      // Refused in the family's own words: the answer is no map or breaks the contract.
      dataLoss(kInvalidResponse);
    }
    if (!answer.is_object()) dataLoss(kInvalidResponse);
    RivuPreviewSurface surface;
    // Record errors are caught here because exceptionFor would label them "invalid-argument",
    // blaming the caller's input for a bad answer.
    try {
      surface = RivuPreviewSurface::fromMap(answer);
    } catch (const Error&) {
      dataLoss(kInvalidSurface);
    }
    const bool known = std::find(kAdapterKeys.begin(), kAdapterKeys.end(), surface.adapterKey) !=
                       kAdapterKeys.end();
    // The answer must name the same organization and project as the normalized request. The
    // adapter key is matched exactly, so "Web" is refused, and a missing revision counts as 0,
    // which makes 1 the lowest accepted.
    if (surface.id.empty() || surface.organizationId != organizationId ||
        surface.projectId != projectId || !known || surface.revision.value_or(0) <= 0) {
      dataLoss(kInvalidSurface);
    }
    co_return surface;
  };
  QCoro::Task<RivuPreviewSurface> calling = internal::translatedTask(
      std::move(work),
      [](const std::exception_ptr& error) { return exceptionFor(error, std::string(kUpsert)); });
  co_return co_await std::move(calling);
}

}  // namespace trevix
