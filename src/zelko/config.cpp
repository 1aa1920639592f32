/*
 * Maps a serial number's leading bytes to a hand model through a fixed table, falling back to a
 * default with a warning.
 */
#include "zelko/config.hpp"

#include "utils/logging/log.hpp"

namespace kx::zelko {

namespace {

constexpr const char* kLogTarget = "kx_tavi3_sdk::zelko::config";

using proto::ZelkoHardwareType;

// Also what an unrecognised serial number is taken for.
constexpr ZelkoHardwareType kFallbackType = ZelkoHardwareType::Tavi3Vexar;

struct Prefix {
    std::string_view prefix;
    ZelkoHardwareType hardware_type;
};

// Each prefix must be exactly four bytes, as it is compared whole with the first four of the
// serial number.
constexpr Prefix kPrefixes[] = {
    {"KXUB", ZelkoHardwareType::Tavi3Vexar},
    {"KXUT", ZelkoHardwareType::Tavi3VexarTouch},
    {"KXUV", ZelkoHardwareType::Tavi3VexarViveviRodur},
    {"KXPB", ZelkoHardwareType::Tavi3Tolin},
    {"KXPT", ZelkoHardwareType::Tavi3TolinTouch},
    {"KXDB", ZelkoHardwareType::Tavi3Dalm},
    {"KXDT", ZelkoHardwareType::Tavi3DalmTouch},
};

}  // namespace

ZelkoHardwareType hardware_type_from_sn(std::string_view sn) {
    // The length test comes first, so sn[4] is in range. Matching is case-sensitive: "KXUTR" gives
    // Tavi3VexarTouch, while "KXUTr" falls through.
    if (sn.size() >= 5 && (sn[4] == 'L' || sn[4] == 'R')) {
        const std::string_view model = sn.substr(0, 4);
        for (const Prefix& p : kPrefixes) {
            if (model == p.prefix) return p.hardware_type;
        }
    }
    // Reached by a malformed number and by a well-formed one whose model is not in the table.
    KX_WARN(kLogTarget, "Unknown SN format: {}", sn);
    return kFallbackType;
}

}  // namespace kx::zelko
