#include "version_stamp.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

// Writable and external, so that the compiler keeps it as bytes and reads them at run time,
// never folding the built version into the code that asks for it.
extern "C" {
[[gnu::used]] char kestro_version_stamp[kestro_desktop::version_stamp::kFieldSize] =
    "kestro-version-stamp:" KESTRO_VERSION;
}

namespace kestro_desktop::version_stamp {

static_assert(std::string_view("kestro-version-stamp:" KESTRO_VERSION).starts_with(kMark));
static_assert(sizeof("kestro-version-stamp:" KESTRO_VERSION) <= kFieldSize);

namespace {

bool version_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
}

// A field at `at`: the mark, a version, then NULs to the field's end.
bool field_at(std::string_view bytes, std::size_t at) {
    if (bytes.size() - at < kFieldSize) return false;
    const auto field = bytes.substr(at + kMark.size(), kFieldSize - kMark.size());
    const auto end = field.find('\0');
    if (end == 0 || end == std::string_view::npos) return false;
    if (!std::all_of(field.begin(), field.begin() + end, version_char)) return false;
    return field.find_first_not_of('\0', end) == std::string_view::npos;
}

}  // namespace

std::string running() {
    const volatile char* p = kestro_version_stamp + kMark.size();
    std::string out;
    for (std::size_t i = kMark.size(); i < kFieldSize && *p != '\0'; ++i, ++p) out += *p;
    return out;
}

std::expected<std::string, std::string> stamp(std::string program, std::string_view version) {
    if (version.empty() || !std::all_of(version.begin(), version.end(), version_char))
        return std::unexpected("not a version: " + std::string(version));
    if (kMark.size() + version.size() >= kFieldSize)
        return std::unexpected("the version is too long for the field");
    std::vector<std::size_t> found;
    const std::string_view bytes(program);
    for (auto at = bytes.find(kMark); at != std::string_view::npos; at = bytes.find(kMark, at + 1))
        if (field_at(bytes, at)) found.push_back(at);
    if (found.size() != 1)
        return std::unexpected(found.empty() ? "the program carries no version field"
                                             : "the program carries more than one version field");
    char* field = program.data() + found[0] + kMark.size();
    std::memset(field, 0, kFieldSize - kMark.size());
    std::memcpy(field, version.data(), version.size());
    return program;
}

}  // namespace kestro_desktop::version_stamp
