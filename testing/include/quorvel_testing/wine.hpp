#pragma once
// Wine runs the Windows tests here but lacks a few Windows behaviours (it keeps no access
// lists on files); tests of those skip under it.

namespace quorvel_testing {

bool running_under_wine();

}  // namespace quorvel_testing
