// How the folder store names an object key on disk, the same way on every
// system.
//
// A key is split at "/" into segments; every segment but the last names a
// folder, the last names the object's file (its name plus kObjectSuffix, so
// that a key "a" and a key "a/b" can both exist). Each segment is escaped
// into a name that POSIX and Windows both accept and mean alike:
//   - "%xx" (lowercase hex, so names hold no uppercase letter at all) for '%' and '~', bytes below 0x20 and 0x7f,
//     the characters Windows refuses (\ : * ? " < > |), uppercase ASCII
//     letters and every byte from 0x80 (Windows folds case; the names stay
//     ASCII, so no system re-encodes them);
//   - a leading '.', and a trailing '.' or ' ', escaped too (no hidden
//     names, no "." or "..", nothing Windows would trim);
//   - a reserved Windows device name (con, prn, aux, nul, com1-9, lpt1-9),
//     alone or before an extension, gets its first letter escaped;
//   - an empty segment (as in "a//b" or "/x") is written "%".
// Decoding accepts exactly what encoding produces, so names that are not an
// encoded segment (the store's own ".korvane" folder, files left by others)
// are no keys. A key with NUL, or a segment whose escaped name exceeds 240
// bytes, cannot be stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::objstore {

inline constexpr std::string_view kObjectSuffix = "~";

// The escaped name of one segment (no '/' inside), or nullopt when it
// cannot be stored.
std::optional<std::string> EncodeSegment(std::string_view segment);
// The segment an escaped name stands for, or nullopt when `name` is not one
// EncodeSegment produces.
std::optional<std::string> DecodeSegment(std::string_view name);

// The relative path parts of `key`: the encoded folders, then the encoded
// last segment with kObjectSuffix. nullopt when the key cannot be stored
// (empty, NUL, a segment too long).
std::optional<std::vector<std::string>> KeyPath(std::string_view key);

}  // namespace korvane::objstore
