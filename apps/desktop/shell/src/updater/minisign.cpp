/*
 * Checks a file on disk against a minisign public key and signature, and requires the signed
 * comment to name the expected version. The entry point hands the checking routine a callback that
 * reads the file. That routine parses key and signature, compares their key ids and only then asks
 * for the message, in the form the signature's algorithm letters select. The global signature is
 * checked next, and the comment's words are read last, once that signature vouches for them.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

namespace kestro_desktop::updater {

namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends with the space, unlike the prefix above, because its length is what gets cut off to leave
// exactly the signed comment.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The views point into the caller's text, which must outlive them. Empty lines inside the text are
// kept, so positions stay meaningful, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// A minisign file may come as its text or Base64-encoded whole (as update manifests carry it).
std::string file_text(std::string_view given) {
    const auto t = trim_blanks(given);
    if (t.starts_with(kUntrusted)) return std::string(t);
    // Decoding alone does not decide: a bare key line is valid Base64 too, but decodes to binary.
    // Unless the decoded text opens with the comment prefix, the input goes back as it came, for
    // the caller to decode.
    if (auto decoded = decode_base64(t); decoded && trim_blanks(*decoded).starts_with(kUntrusted))
        return *decoded;
    return std::string(t);
}

struct PublicKey {
    std::array<unsigned char, kKeyIdSize> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

std::expected<PublicKey, std::string> read_public_key(std::string_view given) {
    const std::string text = file_text(given);
    std::string_view line = trim_blanks(text);
    if (line.starts_with(kUntrusted)) {
        const auto lines = lines_of(line);
        if (lines.size() < 2) return std::unexpected("the public key has no key line");
        // The first line is free text; the key is on the second. Input without a comment line is
        // taken as the bare key.
        line = trim_blanks(lines[1]);
    }
    auto raw = decode_base64(line);
    if (!raw) return std::unexpected("the public key is not valid Base64");
    // Two algorithm letters, the 8-byte id and the 32-byte key: 42 bytes exactly, which the copies
    // below rely on.
    if (raw->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected("the public key is not a minisign Ed25519 key");
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, kKeyIdSize);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdSize, key.key.size());
    return key;
}

struct Signature {
    bool prehashed = true;
    std::array<unsigned char, kKeyIdSize> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> file_sig{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_sig{};
};

std::expected<Signature, std::string> read_signature(std::string_view given) {
    const std::string text = file_text(given);
    const auto lines = lines_of(trim_blanks(text));
    // Comment, signature, trusted comment and global signature, in that order; further lines are
    // ignored.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected("the signature is not a minisign signature file");
    Signature sig;
    auto raw = decode_base64(trim_blanks(lines[1]));
    if (!raw) return std::unexpected("the signature is not valid Base64");
    // 2 + 8 + 64 = 74 bytes.
    if (raw->size() != 2 + kKeyIdSize + crypto_sign_BYTES)
        return std::unexpected("the signature has the wrong length");
    // The letters' case selects what was signed: the file's digest or its raw bytes.
    if (raw->compare(0, 2, "ED") == 0)
        sig.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0)
        sig.prehashed = false;
    else
        return std::unexpected("the signature uses an unknown algorithm");
    std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdSize);
    std::memcpy(sig.file_sig.data(), raw->data() + 2 + kKeyIdSize, crypto_sign_BYTES);
    // Not trimmed, unlike the Base64 lines: the global signature covers these bytes, so a blank
    // dropped here would make it fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(trim_blanks(lines[3]));
    if (!global) return std::unexpected("the global signature is not valid Base64");
    if (global->size() != crypto_sign_BYTES)
        return std::unexpected("the global signature has the wrong length");
    std::memcpy(sig.global_sig.data(), global->data(), crypto_sign_BYTES);
    return sig;
}

// Compares whole words, so that "1.2.3" is not found inside "1.2.30". Both "1.2.3" and
// "version:1.2.3" match the version 1.2.3.
bool names_version(std::string_view comment, std::string_view version) {
    std::size_t at = 0;
    while (at < comment.size()) {
        const auto start = comment.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const auto end = comment.find_first_of(" \t", start);
        const auto word = comment.substr(start, end == std::string_view::npos ? end : end - start);
        if (word == version || (word.starts_with("version:") && word.substr(8) == version))
            return true;
        if (end == std::string_view::npos) break;
        at = end;
    }
    return false;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    if (sodium_init() < 0) return std::unexpected("the crypto library cannot start");
    // Room for every full group of four characters plus a partial one: the 56 characters of a key
    // line get 45 bytes for 42 decoded.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t size = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops early at a foreign
    // character, so the end must be compared as well. No characters are skipped, hence callers
    // trim blanks first.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected("not valid Base64");
    out.resize(size);
    return out;
}

namespace {

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The signed message as the signature's form asks: the BLAKE2b-512 digest of the file for "ED",
// the file itself for "Ed"; an error names what failed.
using Message = std::function<std::expected<std::string, std::string>(bool prehashed)>;

std::expected<void, std::string> verify(std::string_view public_key, std::string_view signature,
                                        const Message& message, std::string_view version) {
    // Repeated calls are fine: libsodium returns 1 when already started, and only a negative
    // result is a failure.
    if (sodium_init() < 0) return std::unexpected("the crypto library cannot start");
    auto key = read_public_key(public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = read_signature(signature);
    if (!sig) return std::unexpected(sig.error());
    // Compared before the message is requested, so a signature by another key is refused without
    // reading the file. The id is only a label; the proof is the signature check below.
    if (sig->key_id != key->id) return std::unexpected("the signature was made with another key");

    auto signed_message = message(sig->prehashed);
    if (!signed_message) return std::unexpected(signed_message.error());
    if (crypto_sign_verify_detached(sig->file_sig.data(),
                                    reinterpret_cast<const unsigned char*>(signed_message->data()),
                                    signed_message->size(), key->key.data()) != 0)
        return std::unexpected("the file's signature is not valid");

    // The global signature covers the 64 signature bytes followed by the comment, which binds the
    // comment to this file's signature: one taken from another release fails here.
    std::string global(reinterpret_cast<const char*>(sig->file_sig.data()), sig->file_sig.size());
    global += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_sig.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key->key.data()) != 0)
        return std::unexpected("the trusted comment's signature is not valid");
    // Stops an older, genuinely signed release from being passed off as this version.
    if (!names_version(sig->trusted_comment, version))
        return std::unexpected("the trusted comment names another version");
    return {};
}

std::string as_text(const Digest& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

std::expected<void, std::string> verify_minisign_file(std::string_view public_key,
                                                      std::string_view signature,
                                                      const std::filesystem::path& file,
                                                      std::string_view version) {
    return verify(
        public_key, signature,
        [&file](bool prehashed) -> std::expected<std::string, std::string> {
            std::ifstream in(file, std::ios::binary);
            if (!in) return std::unexpected("the downloaded release cannot be read");
            std::string whole;
            crypto_generichash_state state;
            crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
            std::vector<char> piece(1 << 16);
            // The last read usually comes up short and ends the stream, yet its bytes count, so
            // they are used before the stream is tested again: 100000 bytes arrive as 65536 and
            // 34464.
            while (in) {
                in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
                const auto n = static_cast<std::size_t>(in.gcount());
                if (prehashed)
                    crypto_generichash_update(
                        &state, reinterpret_cast<const unsigned char*>(piece.data()), n);
                else
                    whole.append(piece.data(), n);
            }
            // Reaching the end also sets the fail bit, so only the bad bit tells a read error from
            // a normal end.
            if (in.bad()) return std::unexpected("the downloaded release cannot be read");
            if (!prehashed) return whole;
            Digest digest{};
            crypto_generichash_final(&state, digest.data(), digest.size());
            return as_text(digest);
        },
        version);
}

}  // namespace kestro_desktop::updater
