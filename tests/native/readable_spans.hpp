// Spans of time in the form a failed check prints readably: gtest prints a std::chrono value as
// its bytes, so the tests compare spans and moments (as spans from a moment of reference) in
// milliseconds.
#pragma once

#include <chrono>
#include <vector>

namespace kx::test {

template <class Rep, class Period>
double ms(std::chrono::duration<Rep, Period> span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

template <class Rep, class Period>
std::vector<double> ms(const std::vector<std::chrono::duration<Rep, Period>>& spans) {
    std::vector<double> out;
    out.reserve(spans.size());
    for (const auto span : spans) out.push_back(ms(span));
    return out;
}

}  // namespace kx::test
