/*
 * Copies a text from left to right and puts a fixed marker where ICE secrets stood. At each
 * position it looks first for a candidate dump, then for a whole-word key, and otherwise copies
 * one character, so text around the secrets keeps its form.
 */
#include "media_engine/rtc/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace media_engine::rtc {

namespace {

constexpr std::string_view kHidden = "[redacted]";

// Keys whose next token is a secret, matched without regard to case.
constexpr std::array<std::string_view, 7> kKeys{"ice-pwd", "ice-ufrag", "password",  "pwd",
                                                "ufrag",   "username",  "credential"};

// A hyphen counts as part of a word, so "pwd" inside "ice-pwd" does not start a word of its own.
bool is_word(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// Needs `at` to be no greater than the text's size, as the subtraction is unsigned. Only the text
// is lowered, so keys must be written in lower case.
bool matches_at(std::string_view text, std::size_t at, std::string_view key) {
    if (text.size() - at < key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != key[i]) return false;
    return true;
}

bool ends_token(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == ']' ||
           c == ')' || c == '"' || c == '\'';
}

}  // namespace

std::string redact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A candidate dump: everything up to its closing bracket goes.
        if (text.compare(i, 5, "Cand[") == 0) {
            const std::size_t close = text.find(']', i + 5);
            out += "Cand[";
            out += kHidden;
            out += ']';
            // With no closing bracket, the whole rest of the text is dropped.
            i = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        }
        const bool at_word_start = i == 0 || !is_word(text[i - 1]);
        const auto key =
            !at_word_start ? kKeys.end() : std::find_if(kKeys.begin(), kKeys.end(), [&](auto k) {
                return matches_at(text, i, k) &&
                       (i + k.size() == text.size() || !is_word(text[i + k.size()]));
            });
        if (key == kKeys.end()) {
            out += text[i++];
            continue;
        }
        // The key and its separators stay; the value up to the end of its token goes.
        std::size_t j = i + key->size();
        out.append(text.substr(i, key->size()));
        while (j < text.size() && (text[j] == ':' || text[j] == '=' || text[j] == ' ' ||
                                   text[j] == '"' || text[j] == '\'')) {
            out += text[j++];
        }
        const std::size_t value = j;
        while (j < text.size() && !ends_token(text[j])) ++j;
        // A key with nothing after it gets no marker: "ufrag" stays "ufrag".
        if (j > value) out += kHidden;
        i = j;
    }
    return out;
}

}  // namespace media_engine::rtc
