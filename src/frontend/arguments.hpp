// The parsed command line: the command word and the "--name value" options.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

/// The usage text, seven lines without the final line feed.
extern const std::string_view usageText;

/// An immutable parsed argument vector. Main thread.
class Arguments {
public:
    /// Parses the complete vector (element 0 is the program path). Never fails: an option word
    /// takes the next element verbatim as its value; anything else is skipped.
    explicit Arguments(const std::vector<std::string>& argv);
    Arguments(int argc, const char* const* argv);

    const std::string& command() const noexcept { return command_; }
    const std::map<std::string, std::string>& options() const noexcept { return options_; }

    /// The option's text, or absent. An option given more than once has its last value here.
    std::optional<std::string> value(std::string_view key) const;
    /// Every value of a repeatable option, in the order given.
    std::vector<std::string> values(std::string_view key) const;
    /// The option as a number, or `defaultValue` when it is absent or not a number.
    double doubleOption(std::string_view key, double defaultValue) const;
    /// The option as a number, or absent when it is absent or not a number.
    std::optional<double> optionalDouble(std::string_view key) const;

private:
    std::string command_;
    std::map<std::string, std::string> options_;
    std::vector<std::pair<std::string, std::string>> given_;
};

/// Strict decimal conversion in the C locale: the text must be non-empty, must not begin with
/// whitespace and must be consumed entirely.
std::optional<double> parseDecimal(std::string_view text);

}  // namespace quillora
