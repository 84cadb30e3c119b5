#pragma once

// The engine's developer extensions by name: the inspection hooks register here, and the
// inspection socket (when the program was started with its switch) calls them. A name is
// registered once per engine; a second registration is an argument error.
//
// Lifetime: one per engine, held by std::shared_ptr by its owner (the program's window); the
// extensions must stay callable while registered. Runs on the engine's event loop.

#include "shell/inspection/app_inspection_service.h"

#include <functional>
#include <map>
#include <string>

namespace trevix {

class InspectionExtensions {
 public:
  using Extension =
      std::function<QCoro::Task<Value>(std::string method, InspectionParameters parameters)>;

  // Throws Error "invalid-argument" when the name is already registered.
  void registerExtension(std::string name, Extension extension);
  bool isRegistered(const std::string& name) const { return m_extensions.contains(name); }
  // Throws Error "not-found" for a name nobody registered.
  QCoro::Task<Value> call(std::string method, InspectionParameters parameters) const;

 private:
  std::map<std::string, Extension> m_extensions;
};

}  // namespace trevix
