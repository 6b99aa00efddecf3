/*
 * Tests values meant for an instrument's parameters, words the refusals, and thins out reports of
 * a changing value. findParameter yields the description that parameterValueError checks a value
 * against, with a sentence as the result on failure and nothing on success. The throttle works
 * apart from these: observe and due share the last reported value, its time and one pending value,
 * so a held-back value comes out only if due is called as time passes or another value is
 * observed.
 */
#include "core/parameters.hpp"

#include <cmath>
#include <cstdio>

#include "core/utf8.hpp"

namespace quillora {
namespace {

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string parameterName(const ParameterDescription& parameter) {
    return "the parameter " + (parameter.symbol.empty() ? parameter.uri : parameter.symbol);
}

}  // namespace

const char* parameterKindName(ParameterDescription::Kind kind) noexcept {
    switch (kind) {
        case ParameterDescription::Kind::integer:
            return "integer";
        case ParameterDescription::Kind::toggle:
            return "toggle";
        case ParameterDescription::Kind::enumeration:
            return "enumeration";
        case ParameterDescription::Kind::floating:
            break;
    }
    return "float";
}

const ParameterDescription* findParameter(const std::vector<ParameterDescription>& parameters,
                                          std::string_view symbolOrUri) noexcept {
    for (const ParameterDescription& parameter : parameters) {
        // Each empty field is skipped because a port has no URI and a patch property no symbol;
        // otherwise an empty search text would match the first such entry.
        if ((!parameter.symbol.empty() && parameter.symbol == symbolOrUri) ||
            (!parameter.uri.empty() && parameter.uri == symbolOrUri)) {
            return &parameter;
        }
    }
    return nullptr;
}

std::string unknownParameterMessage(std::string_view symbolOrUri) {
    return "The instrument has no parameter \"" + replacingInvalidUtf8(symbolOrUri) + "\"";
}

std::optional<std::string> parameterValueError(const ParameterDescription& parameter, double value) {
    const std::string name = parameterName(parameter);
    // Must precede the range test: NaN compares false with both bounds and would pass as in range.
    if (!std::isfinite(value)) return "The value for " + name + " must be a finite number";
    const bool below = parameter.minimum && value < *parameter.minimum;
    const bool above = parameter.maximum && value > *parameter.maximum;
    if (below || above) {
        const std::string low = parameter.minimum ? number(*parameter.minimum) : "-inf";
        const std::string high = parameter.maximum ? number(*parameter.maximum) : "inf";
        return "The value " + number(value) + " is outside the range of " + name + ": " + low + " to " + high;
    }
    using Kind = ParameterDescription::Kind;
    // Truncation leaves whole numbers unchanged, so -3 passes and 2.5, which becomes 2, is
    // refused.
    if (parameter.kind != Kind::floating && std::trunc(value) != value) {
        return "The value " + number(value) + " for " + name + " must be a whole number (it is an " +
               (parameter.kind == Kind::integer ? std::string("integer")
                                                : std::string(parameterKindName(parameter.kind))) +
               " parameter)";
    }
    if (parameter.kind == Kind::toggle && value != 0 && value != 1) {
        return "The value " + number(value) + " for " + name + " must be 0 or 1 (it is a toggle)";
    }
    // An enumeration without scale points accepts whole numbers within its range. With them the
    // match is exact, and the list is gathered along the way for the message.
    if (parameter.kind == Kind::enumeration && !parameter.scalePoints.empty()) {
        bool listed = false;
        std::string values;
        for (const ScalePoint& point : parameter.scalePoints) {
            listed = listed || point.value == value;
            if (!values.empty()) values += ", ";
            values += number(point.value);
        }
        if (!listed) return "The value " + number(value) + " is not one of the values of " + name + ": " + values;
    }
    return std::nullopt;
}

bool ParameterReportThrottle::observe(double value, int64_t now) noexcept {
    // A repeat is ignored only while nothing is pending. With 1 reported and 2 pending, a return
    // to 1 must go on to replace the 2.
    if (reported_ == value && !pending_) return false;
    if (!lastReport_ || now - *lastReport_ >= interval_) {
        lastReport_ = now;
        reported_ = value;
        pending_.reset();
        return true;
    }
    // Overwrites an earlier pending value, so intermediate changes are lost and the newest
    // survives. With an interval of 100, 1 at time 0 is reported, 2 at 50 and 3 at 70 wait, and
    // due gives 3 from 100 on.
    pending_ = value;
    return false;
}

std::optional<double> ParameterReportThrottle::due(int64_t now) noexcept {
    if (!pending_ || (lastReport_ && now - *lastReport_ < interval_)) return std::nullopt;
    const double value = *pending_;
    pending_.reset();
    // The value went away and came back within the interval, so there is nothing new to tell.
    // lastReport_ stays as it was, and the next change can be reported at once.
    if (reported_ == value) return std::nullopt;
    lastReport_ = now;
    reported_ = value;
    return value;
}

}  // namespace quillora
