#pragma once

#include <string_view>

// The three developer instruction texts of conversation threads, kept once as data.
namespace trevix::internal {

std::string_view conversationGalleryInstructions();
std::string_view conversationSketchInstructions();
std::string_view conversationProjectInstructions();

}  // namespace trevix::internal
