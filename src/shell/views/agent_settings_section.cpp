/*
 * Gives the abstract section its destructor, defined out of line.
 */
#include "shell/views/agent_settings_section.h"

namespace trevix {

AgentSettingsSection::~AgentSettingsSection() = default;

}  // namespace trevix
