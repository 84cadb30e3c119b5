/*
 * Assigns catalog models to tiers by searching their lower-cased id and display name for family
 * words. Strength, label and composer eligibility all follow from that tier. The composer's list
 * is made by filtering out models without a tier, ordering the rest, keeping one per tier and
 * ordering again. The ordering must be stable, because the choice within a tier depends on catalog
 * order.
 */
#include "preferences/ai_mode/model_options.h"

#include "agents/runtimes/agent_vendor_models.h"
#include "base/text.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace trevix {

namespace {

bool modelWordBoundary(const std::string& text, std::size_t at) {
  // The end of the text counts as a boundary. So do digits, hyphens and spaces, which lets a
  // version number follow a family word directly. Capitals would count too, so the text must be
  // lower-cased first.
  if (at >= text.size()) return true;
  const char c = text[at];
  return c < 'a' || c > 'z';
}

// `word` stands in `text` with no letter a-z right before or after it.
bool modelNamesWord(const std::string& text, std::string_view word) {
  // The search resumes one character after a hit, so a free-standing word is still found after an
  // occurrence buried in a longer one.
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    if ((at == 0 || modelWordBoundary(text, at - 1)) && modelWordBoundary(text, at + word.size())) {
      return true;
    }
  }
  return false;
}

// Several family words may belong to one tier; one match is enough.
bool modelNamesTier(const std::string& text, std::string_view tier) {
  return std::any_of(agent_vendor::kTierSubstrings.begin(), agent_vendor::kTierSubstrings.end(),
                     [&](const auto& family) {
                       return family.second == tier && modelNamesWord(text, family.first);
                     });
}

}  // namespace

std::string ModelOptions::modelTier(const RivuModelOption& option) {
  // The space keeps a word from forming across the join of id and name.
  const std::string text = text::toLower(option.id + " " + option.displayName);
  // A text naming two families takes the first tier in this order.
  for (const std::string_view tier : {"complex", "normal"}) {
    if (modelNamesTier(text, tier)) return std::string(tier);
  }
  // The number is matched as a plain substring and comes last, so a text that also names a complex
  // or normal family keeps that tier.
  if (modelNamesTier(text, "simple") || text.find("5.5") != std::string::npos) return "simple";
  return "";
}

int ModelOptions::modelStrength(const RivuModelOption& option) {
  const std::string tier = modelTier(option);
  if (tier == "simple") return 1;
  if (tier == "normal") return 2;
  if (tier == "complex") return 3;
  return 4;
}

std::string ModelOptions::modelLabel(const RivuModelOption& option) {
  const std::string tier = modelTier(option);
  const AppStringResolver resolver;
  if (tier == "simple") return localized(ChatString::simple).resolve(resolver);
  if (tier == "normal") return localized(ChatString::normal).resolve(resolver);
  if (tier == "complex") return localized(ChatString::complex).resolve(resolver);
  return option.displayName;
}

bool ModelOptions::isComposerModel(const RivuModelOption& option) {
  return modelStrength(option) < 4;
}

std::vector<RivuModelOption> ModelOptions::orderedModels(std::vector<RivuModelOption> options) {
  // Tier and label take several string searches to find, so they are computed once per option
  // instead of in each comparison.
  std::vector<std::pair<int, std::string>> keys;
  keys.reserve(options.size());
  for (const RivuModelOption& option : options) {
    keys.emplace_back(modelStrength(option), modelLabel(option));
  }
  std::vector<std::size_t> order(options.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indexes are sorted so that the keys stay aligned with the options. Equal keys keep their input
  // order, on which composerModels relies.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].first != keys[b].first) return keys[a].first < keys[b].first;
    return text::compareUtf16(keys[a].second, keys[b].second) < 0;
  });
  std::vector<RivuModelOption> sorted;
  sorted.reserve(options.size());
  // Each index occurs once in the order, so no option is moved from twice.
  for (const std::size_t index : order) sorted.push_back(std::move(options[index]));
  return sorted;
}

std::vector<RivuModelOption> ModelOptions::composerModels(
    const std::vector<RivuModelOption>& options) {
  std::vector<RivuModelOption> offered;
  std::copy_if(options.begin(), options.end(), std::back_inserter(offered), isComposerModel);
  // One entry per tier at its first place; a later option of the tier replaces it.
  std::vector<std::pair<std::string, RivuModelOption>> byTier;
  // Options of one tier share strength and label, so they arrive in catalog order and the last one
  // wins. Simple A, normal B, simple C are ordered as A, C, B; C then replaces A, which leaves C,
  // B.
  for (RivuModelOption& option : orderedModels(std::move(offered))) {
    const std::string tier = modelTier(option);
    const auto found = std::find_if(byTier.begin(), byTier.end(),
                                    [&](const auto& entry) { return entry.first == tier; });
    if (found == byTier.end()) {
      byTier.emplace_back(tier, std::move(option));
    } else {
      found->second = std::move(option);
    }
  }
  std::vector<RivuModelOption> models;
  for (auto& entry : byTier) models.push_back(std::move(entry.second));
  return orderedModels(std::move(models));
}

}  // namespace trevix
