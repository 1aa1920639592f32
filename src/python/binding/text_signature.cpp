/*
 * Builds docstrings for bound functions: one function puts a signature header before the text, the
 * other replaces `{name}` marks with rendered defaults. Composed text is a heap string that is
 * never freed, so the returned pointer stays valid.
 */
#include <string>
#include <string_view>

#include "python/binding/method_row.hpp"

namespace kx::py {

const char* docstring_with_signature(const char* name, const char* const* names,
                                     const TextRenderer* defaults, std::size_t count, bool method,
                                     const char* doc) {
    std::string text = name;
    text += '(';
    if (method) text += "$self";
    for (std::size_t i = 0; i < count; ++i) {
        // `$self` already fills a method's first place, so parameter 0 needs a comma too:
        // `f($self, a, b=1)` against `f(a, b=1)`.
        if (method || i > 0) text += ", ";
        text += names[i];
        if (defaults[i]) {
            text += '=';
            text += defaults[i]();
        }
    }
    // CPython recognises this exact ending and splits the signature off into `__text_signature__`.
    text += ")\n--\n\n";
    if (doc) text += doc;
    // Method tables and their docstrings live as long as the classes that point at them.
    return (new std::string(std::move(text)))->c_str();
}

const char* doc_with_defaults(const char* doc, const char* const* names,
                              const TextRenderer* defaults, std::size_t count) {
    if (!doc) return "";
    const std::string_view given(doc);
    if (given.find('{') == std::string_view::npos) return doc;
    // The row's declaration has checked that every mark names a parameter with a default.
    std::string text;
    std::size_t at = 0;
    for (std::size_t open; (open = given.find('{', at)) != std::string_view::npos;) {
        const std::size_t close = given.find('}', open);
        const std::string_view name = given.substr(open + 1, close - open - 1);
        text += given.substr(at, open - at);
        for (std::size_t i = 0; i < count; ++i) {
            if (name == names[i]) text += defaults[i]();
        }
        // The search goes on in the original text, so a brace inside a rendered default is not
        // expanded.
        at = close + 1;
    }
    text += given.substr(at);
    return (new std::string(std::move(text)))->c_str();
}

}  // namespace kx::py
