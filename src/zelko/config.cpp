#include "zelko/config.hpp"

#include "utils/logging/log.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::config";

// Tavi3Vexar: also what an unrecognised serial number is taken for.
constexpr std::uint8_t kFallbackType = 20;

struct Prefix {
    std::string_view prefix;
    std::uint8_t hardware_type;
};

constexpr Prefix kPrefixes[] = {
    {"KXUB", 20},  // Tavi3Vexar
    {"KXUT", 21},  // Tavi3VexarTouch
    {"KXUV", 22},  // Tavi3VexarViveviRodur
    {"KXPB", 23},  // Tavi3Tolin
    {"KXPT", 24},  // Tavi3TolinTouch
    {"KXDB", 26},  // Tavi3Dalm
    {"KXDT", 27},  // Tavi3DalmTouch
};

}  // namespace

std::uint8_t hardware_type_from_sn(std::string_view sn) {
    if (sn.size() >= 5 && (sn[4] == 'L' || sn[4] == 'R')) {
        const std::string_view model = sn.substr(0, 4);
        for (const Prefix& p : kPrefixes) {
            if (model == p.prefix) return p.hardware_type;
        }
    }
    KX_WARN(kLogTarget, "Unknown SN format: {}", sn);
    return kFallbackType;
}

}  // namespace kx::zelko
