// Checking a downloaded release against the build's minisign public key, before anything touches
// the installed program. No network; the file form reads the release piece by piece.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestro_desktop::updater {

// Whether the file at `file` carries a valid minisign signature from `public_key` whose trusted
// comment names `version`. `public_key` is the key line (Base64) or the whole public key file,
// either as text or Base64-encoded; `signature` is the signature file, as text or Base64-encoded.
//
// Checked, in this order: the key id of the signature equals the public key's; the signature
// over the file (BLAKE2b-512 of it for "ED", the file itself for the legacy "Ed"); the global
// signature over the signature and the trusted comment; and a whitespace-separated word of the
// trusted comment being the version (or "version:" followed by it). The error names the first
// check that failed.
//
// A prehashed ("ED") signature is checked while the file is read in pieces, so a release never
// has to fit in memory; the legacy form signs the whole file and so reads it whole.
std::expected<void, std::string> verify_minisign_file(std::string_view public_key,
                                                      std::string_view signature,
                                                      const std::filesystem::path& file,
                                                      std::string_view version);

// Standard Base64 (with padding); none for anything else.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace kestro_desktop::updater
