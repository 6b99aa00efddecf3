/*
 * Prints a seconds count as whole-number text.
 */
#include "core/number_text.hpp"

#include <charconv>
#include <cmath>

namespace quillora {

std::string wholeSeconds(double seconds) {
    const double whole = std::trunc(seconds) + 0.0;  // + 0.0 turns -0 into 0
    // The largest double takes 309 digits plus a sign, so the conversion always fits.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, whole, std::chars_format::fixed, 0);
    return std::string(text, result.ptr);
}

}  // namespace quillora
