#include <string>

#include "python/binding/method_row.hpp"

namespace kx::py {

const char* docstring_with_signature(const char* name, const char* const* names,
                                     const char* const* defaults, std::size_t count, bool method,
                                     const char* doc) {
    std::string text = name;
    text += '(';
    if (method) text += "$self";
    for (std::size_t i = 0; i < count; ++i) {
        if (method || i > 0) text += ", ";
        text += names[i];
        if (defaults[i]) {
            text += '=';
            text += defaults[i];
        }
    }
    text += ")\n--\n\n";
    if (doc) text += doc;
    // Method tables and their docstrings live as long as the classes that point at them.
    return (new std::string(std::move(text)))->c_str();
}

}  // namespace kx::py
