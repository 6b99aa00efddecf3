/*
 * Words the report for an input line over the limit.
 */
#include "core/command_lines.hpp"

namespace quillora {

std::string overlongCommandLineMessage(size_t maximumLineBytes) {
    std::string limit = std::to_string(maximumLineBytes) + " bytes";
    // Only whole multiples get the suffix: 1048576 adds "(1 MiB)".
    if (maximumLineBytes % (size_t{1} << 20) == 0) limit += " (" + std::to_string(maximumLineBytes >> 20) + " MiB)";
    return "The command line is longer than " + limit + "; it was skipped.";
}

}  // namespace quillora
