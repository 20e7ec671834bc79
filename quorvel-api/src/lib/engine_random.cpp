/*
 * Gives each thread its own lazily built random engine, seeded once from sixteen
 * std::random_device words mixed through std::seed_seq.
 */
#include "quorvel_api/engine_random.hpp"

#include <array>

namespace quorvel_api {

EngineRandom& engine_random() {
  thread_local EngineRandom generator = [] {
    std::random_device entropy;
    std::array<std::random_device::result_type, 16> seed{};
    for (auto& word : seed) word = entropy();
    std::seed_seq sequence(seed.begin(), seed.end());
    return EngineRandom(sequence);
  }();
  return generator;
}

}  // namespace quorvel_api
