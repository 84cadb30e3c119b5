#include "program_window_scope.h"

#include "shell/auth/auth_session_provider_impl.h"
#include "shell/auth/email_otp_provider.h"
#include "shell/launch/window_scope.h"
#include "shell/sign_in/sign_in_services.h"
#include "shell/startup/shell_engine.h"
#include "shell/views/launch_view.h"

#include <exception>
#include <utility>

namespace trevix {

ProgramWindowScope::ProgramWindowScope(Parts parts) : m_parts(std::move(parts)) {}

ProgramWindowScope::~ProgramWindowScope() {
  unmount();
}

void ProgramWindowScope::mount() {
  if (m_scope) return;
  // Policy: all or nothing; what a failure left half made is taken down before it goes on.
  try {
    m_scope = m_parts.makeScope(m_parts.shell);
    // The sign-in page finds its session and flows on the engine, so they go there before the
    // surface can show it.
    WindowScope* scope = m_scope.get();
    SignInServices::install(
        *m_parts.engine,
        {.session = scope->session(), .makeFlow = [scope]() -> std::shared_ptr<EmailOtpProvider> {
           return scope->makeSignInFlow();
         }});
    // A view that fails to load shows the engine's failure view in its place.
    m_parts.launch->setFailurePresentation(&m_parts.shell->failurePresentation());
    m_parts.launch->setSurface(scope->surface(), scope->inspection(), m_parts.popTopRoute);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    unmount();
    std::rethrow_exception(failure);
  }
}

void ProgramWindowScope::unmount() {
  if (!m_scope) return;
  if (m_parts.launch) m_parts.launch->setSurface(nullptr);
  if (m_parts.engine) SignInServices::install(*m_parts.engine, {});
  m_scope.reset();
}

}  // namespace trevix
