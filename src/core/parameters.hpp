// The parameters of a hosted instrument (control input ports, writable patch properties) and the
// rules a value set by the parent must follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

struct ScalePoint {
    std::string label;
    double value = 0;
    bool operator==(const ScalePoint&) const = default;
};

struct ParameterDescription {
    enum class Kind { floating, integer, toggle, enumeration };
    /// The host's number for it, given by the instrument (stable for the instrument's life).
    uint32_t index = 0;
    /// A control port's symbol; empty for a patch property.
    std::string symbol;
    /// A patch property's URI; empty for a control port.
    std::string uri;
    std::string name;
    /// Absent when the plug-in declares none.
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<double> defaultValue;
    /// The value now (as after loading, outside `serve`).
    std::optional<double> value;
    /// The unit's symbol or label ("s", "dB"), when one is declared.
    std::optional<std::string> unit;
    Kind kind = Kind::floating;
    std::vector<ScalePoint> scalePoints;
    bool logarithmic = false;
    bool operator==(const ParameterDescription&) const = default;
};

/// "float", "integer", "toggle" or "enumeration". Pure; any thread.
const char* parameterKindName(ParameterDescription::Kind kind) noexcept;

/// The parameter whose symbol or URI is `symbolOrUri`, or null. Pure; any thread.
const ParameterDescription* findParameter(const std::vector<ParameterDescription>& parameters,
                                          std::string_view symbolOrUri) noexcept;

/// Why `value` cannot be given to `parameter`, as a sentence naming the parameter and the value: not
/// finite, outside the declared range (naming it), not a whole number for an integer, toggle or
/// enumeration parameter, not 0 or 1 for a toggle, not one of an enumeration's scale points; absent
/// when it can. Pure; any thread.
std::optional<std::string> parameterValueError(const ParameterDescription& parameter, double value);

/// The sentence for a parameter that does not exist. Pure; any thread.
std::string unknownParameterMessage(std::string_view symbolOrUri);

/// How a stream of changes of one parameter is reported: at most one report per `interval` (in
/// nanoseconds of some steady clock), and the last value always, once it has stood for an interval.
/// Pure; one thread.
class ParameterReportThrottle {
public:
    explicit ParameterReportThrottle(int64_t intervalNanoseconds) : interval_(intervalNanoseconds) {}
    /// A value seen at `now`: whether to report it now. A value that is not reported now is pending.
    bool observe(double value, int64_t now) noexcept;
    /// The pending value to report at `now`, once its interval since the last report has passed.
    std::optional<double> due(int64_t now) noexcept;

private:
    int64_t interval_;
    std::optional<int64_t> lastReport_;
    std::optional<double> reported_;
    std::optional<double> pending_;
};

}  // namespace quillora
