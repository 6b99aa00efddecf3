// Numbers written into the texts that reach the parent.
#pragma once

#include <string>

namespace quillora {

/// `seconds` truncated toward zero, in plain decimal whatever its size (1e300 keeps all its
/// digits); -0 and values between -1 and 0 read "0". NaN reads "nan", infinities "inf" and "-inf".
/// Pure; any thread.
std::string wholeSeconds(double seconds);

}  // namespace quillora
