// The words of the rules the native tests name when a case breaks one, so that every test of a
// rule names it alike.
#pragma once

namespace kx::test {

inline constexpr char kOwnAnswer[] = "a request takes only the answer to itself";

}  // namespace kx::test
