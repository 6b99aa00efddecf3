// Rules for state files that need no file system: whose state a file holds, which saved port
// values it carries, and which leftover temporary files next to it belong to an abandoned save.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plist_value.hpp"

namespace quillora {

/// A temporary file of an interrupted save is removed once it is at least this old.
inline constexpr double staleTemporaryFileSeconds = 10.0;

/// The plug-in a full-state dictionary names under "plugin", when it names one with a text.
/// Pure; any thread.
std::optional<std::string> fullStatePlugin(const PlistDictionary& state);

/// The numeric entries of a full state's "ports" dictionary (integers as reals), in key order;
/// entries of other types and a "ports" of another type are left out. Pure; any thread.
std::vector<std::pair<std::string, double>> fullStatePortValues(const PlistDictionary& state);

/// Whether `entry` is the name of a temporary file that saving `target` creates beside it:
/// "." + target + ".tmp-" + ten letters or digits. Pure; any thread.
bool isTemporaryFileNameOf(std::string_view entry, std::string_view target) noexcept;

/// Whether such a temporary file, last modified `ageSeconds` ago, is left over from a save that
/// did not finish (a save writes and renames its file at once). Pure; any thread.
bool isStaleTemporaryFile(std::string_view entry, std::string_view target, double ageSeconds) noexcept;

}  // namespace quillora
