#pragma once
// The engine thread's random generator for session ids and message ids, seeded from the
// operating system's entropy the first time a thread uses it.
#include <random>

namespace quorvel_api {

using EngineRandom = std::mt19937_64;

EngineRandom& engine_random();

}  // namespace quorvel_api
