/*
 * Spells a permission set as flag names in ascending bit order, with all unnamed bits gathered
 * into one hex number at the end.
 */
#include "protocol/permissions.hpp"

#include <fmt/format.h>

namespace protocol {

std::string to_string(Permissions p) {
    std::string out;
    for (std::size_t bit = 0; bit < kPermissionNames.size(); ++bit) {
        if (p.value() & (1ULL << bit)) {
            if (!out.empty()) out += " | ";
            out += kPermissionNames[bit];
        }
    }
    // For 0x2000001 the loop prints VIEW_CHANNEL, and the mask leaves 0x2000000.
    if (std::uint64_t rest = p.value() & ~Permissions::all().value()) {
        if (!out.empty()) out += " | ";
        out += fmt::format("0x{:x}", rest);
    }
    return out;
}

std::string debug_string(Permissions p) {
    // The empty set needs its own case because `to_string` gives it no text.
    return p.is_empty() ? "Permissions(0x0)" : "Permissions(" + to_string(p) + ")";
}

}  // namespace protocol
