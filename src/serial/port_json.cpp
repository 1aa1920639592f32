/*
 * Builds the JSON text of a port list in one growing string, passing each name through the
 * escaper; port types and USB fields are left out.
 */
#include "serial/port_json.hpp"

#include "utils/string_utils.hpp"

namespace kx::serial {

std::string json_string(std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    // A device name is bytes; JSON text must be UTF-8 for Python (and any reader) to take it.
    const std::string text = utf8_lossy(raw);
    std::string out;
    // Room for the text and its two quotes; escapes may grow the string beyond it.
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would wrongly pass the
        // test for less than 0x20.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string ports_to_json(std::span<const PortInfo> ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // The comma goes before each entry but the first, so none trails.
        if (i > 0) out += ',';
        out += "{\"port_name\":";
        out += json_string(ports[i].port_name);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace kx::serial
