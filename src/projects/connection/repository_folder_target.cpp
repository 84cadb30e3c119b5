/*
 * Sends each folder operation down one of two routes, chosen by `runsLocally`: the local
 * attachments object, or the host gateway that hostFolders() fetches and caches. Callers await the
 * same four tasks either way, and a missing host reaches them as an exception from the awaited
 * task. Only hostFolders() changes state after construction.
 */
#include "projects/connection/repository_folder_target.h"

#include "gateway/source/rivu_host_folder_gateway_impl.h"
#include "gateway/source/rivu_repository_attachments_impl.h"

#include <utility>

namespace trevix {

std::shared_ptr<RepositoryFolderTarget> RepositoryFolderTarget::create(Inputs inputs) {
  // std::make_shared cannot reach the private constructor, hence the plain `new`. Shared ownership
  // is required because the tasks call shared_from_this().
  return std::shared_ptr<RepositoryFolderTarget>(new RepositoryFolderTarget(std::move(inputs)));
}

RepositoryFolderTarget::RepositoryFolderTarget(Inputs inputs) : m_inputs(std::move(inputs)) {
  // Given attachments win over making new ones. The test reads `m_inputs` because `inputs` has
  // already been moved from.
  if (!m_inputs.attachments && m_inputs.services.runner) {
    m_inputs.attachments =
        std::make_shared<RivuRepositoryAttachmentsImpl>(m_inputs.services.runner);
  }
}

std::shared_ptr<RivuHostFolderGatewayImpl> RepositoryFolderTarget::hostFolders() {
  if (m_hostFolders) return m_hostFolders;
  if (!m_inputs.connectedHostId || !m_inputs.services.hostFolders) {
    std::rethrow_exception(noHostConnectedError());
  }
  m_hostFolders = m_inputs.services.hostFolders(m_inputs.organizationId, m_inputs.connectedHostId);
  // A factory that yields null counts as no host. Nothing is cached then, so the next call asks
  // the factory again.
  if (!m_hostFolders) std::rethrow_exception(noHostConnectedError());
  return m_hostFolders;
}

QCoro::Task<RivuLocalRepositoryInspection> RepositoryFolderTarget::inspectCheckout(
    std::string checkoutPath, std::string projectRootPath) {
  // The coroutine frame holds only a raw `this`; this reference keeps the members valid if the
  // last outside owner lets go during the await.
  const std::shared_ptr<RepositoryFolderTarget> keep = shared_from_this();
  if (m_inputs.runsLocally) {
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = m_inputs.attachments;
    co_return co_await attachments->inspectCheckout(std::move(checkoutPath),
                                                    std::move(projectRootPath));
  }
  std::shared_ptr<RivuHostFolderGatewayImpl> host = hostFolders();
  co_return co_await host->inspect(std::move(checkoutPath), std::move(projectRootPath));
}

QCoro::Task<void> RepositoryFolderTarget::attach(RivuLocalRepositoryAttachment attachment) {
  const std::shared_ptr<RepositoryFolderTarget> keep = shared_from_this();
  if (m_inputs.runsLocally) {
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = m_inputs.attachments;
    co_await attachments->attach(std::move(attachment));
    co_return;
  }
  std::shared_ptr<RivuHostFolderGatewayImpl> host = hostFolders();
  co_await host->attach(std::move(attachment));
}

QCoro::Task<std::optional<RivuLocalRepositoryAttachment>> RepositoryFolderTarget::read(
    std::string repositoryId) {
  const std::shared_ptr<RepositoryFolderTarget> keep = shared_from_this();
  if (m_inputs.runsLocally) {
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = m_inputs.attachments;
    // The local read names the organization with each call, while the host gateway received it
    // when hostFolders() made it.
    co_return co_await attachments->read(m_inputs.organizationId, std::move(repositoryId));
  }
  std::shared_ptr<RivuHostFolderGatewayImpl> host = hostFolders();
  co_return co_await host->read(std::move(repositoryId));
}

QCoro::Task<void> RepositoryFolderTarget::checkProjectDirectory(
    RivuLocalRepositoryAttachment attachment, std::string projectRootPath) {
  const std::shared_ptr<RepositoryFolderTarget> keep = shared_from_this();
  if (m_inputs.runsLocally) {
    std::shared_ptr<RivuRepositoryAttachmentsImpl> attachments = m_inputs.attachments;
    co_await attachments->resolveProjectDirectory(std::move(attachment),
                                                  std::move(projectRootPath));
    co_return;
  }
  std::shared_ptr<RivuHostFolderGatewayImpl> host = hostFolders();
  // The inspection's result is dropped: only whether it throws matters here.
  co_await host->inspect(attachment.checkoutPath, std::move(projectRootPath));
}

}  // namespace trevix
