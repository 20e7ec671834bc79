/*
 * Keeps a process-wide table from chip model name to factory under one mutex; models add
 * themselves with register_chip_model, and make_chip_model builds one by name or returns nullptr
 * for an unknown name.
 */
#include <map>
#include <mutex>

#include "usbsim/chip_model.hpp"

namespace usbsim {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, ChipModelFactory> factories;
};

// Built on first use: models register from static objects in any order.
Registry& registry() {
  // Never deleted, so the table stays usable even from static destructors.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void register_chip_model(const std::string& name, ChipModelFactory factory) {
  std::lock_guard lock(registry().mu);
  registry().factories[name] = std::move(factory);
}

std::unique_ptr<ChipModel> make_chip_model(const std::string& name, const ModelParams& params) {
  ChipModelFactory factory;
  {
    std::lock_guard lock(registry().mu);
    auto it = registry().factories.find(name);
    if (it == registry().factories.end()) return nullptr;
    factory = it->second;
  }
  return factory(params);
}

}  // namespace usbsim
