/*
 * Pins down which values parameterValueError accepts and the exact text of its refusals, how
 * findParameter looks a parameter up, and how ParameterReportThrottle thins out a stream of
 * changes. The value checks run from a table. The throttle is fed made-up nanosecond times, so no
 * test sleeps: observe takes a change and says whether to report it now, and due later hands out a
 * change that had to wait.
 */
#include "core/parameters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillora {
namespace {

using Kind = ParameterDescription::Kind;

// The symbol is fixed to p, which is why the expected messages below name p.
ParameterDescription port(Kind kind, std::optional<double> minimum, std::optional<double> maximum,
                          std::vector<ScalePoint> points = {}) {
    ParameterDescription parameter;
    parameter.symbol = "p";
    parameter.kind = kind;
    parameter.minimum = minimum;
    parameter.maximum = maximum;
    parameter.scalePoints = std::move(points);
    return parameter;
}

TEST(Parameters, ValuesAreCheckedForRangeFinitenessWholenessAndScalePoints) {
    const auto decay = port(Kind::floating, 0.0, 1.0);
    const auto voices = port(Kind::integer, 1.0, 32.0);
    const auto toggle = port(Kind::toggle, std::nullopt, std::nullopt);
    // Scale points leave gaps in the range: 1 is whole and lies within 0 to 4 but is refused,
    // while 2.5 is refused for not being whole rather than for missing the list.
    const auto mode = port(Kind::enumeration, 0.0, 4.0, {{"Low", 0}, {"Mid", 2}, {"High", 4}});
    ParameterDescription tone = port(Kind::floating, 0.0, 1.0);
    // Without a symbol, messages and lookups have to go by the URI.
    tone.symbol.clear();
    tone.uri = "urn:p#tone";
    const std::vector<std::tuple<const ParameterDescription*, double, std::optional<std::string>>> cases = {
        {&decay, 0.0, std::nullopt},
        {&decay, 1.0, std::nullopt},
        {&decay, 1.5, "The value 1.5 is outside the range of the parameter p: 0 to 1"},
        {&decay, -1e-9, "The value -1e-09 is outside the range of the parameter p: 0 to 1"},
        {&decay, std::nan(""), "The value for the parameter p must be a finite number"},
        {&decay, std::numeric_limits<double>::infinity(), "The value for the parameter p must be a finite number"},
        {&voices, 8, std::nullopt},
        {&voices, 8.5, "The value 8.5 for the parameter p must be a whole number (it is an integer parameter)"},
        {&voices, 0, "The value 0 is outside the range of the parameter p: 1 to 32"},
        {&toggle, 1, std::nullopt},
        {&toggle, 2, "The value 2 for the parameter p must be 0 or 1 (it is a toggle)"},
        {&mode, 2, std::nullopt},
        {&mode, 1, "The value 1 is not one of the values of the parameter p: 0, 2, 4"},
        {&mode, 2.5, "The value 2.5 for the parameter p must be a whole number (it is an enumeration parameter)"},
        {&tone, 3, "The value 3 is outside the range of the parameter urn:p#tone: 0 to 1"},
    };
    for (const auto& [parameter, value, error] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parameterValueError(*parameter, value), error);
    }
    // The vector holds copies, so the lookups must return pointers into it, not to decay or tone.
    const std::vector<ParameterDescription> all = {decay, tone};
    EXPECT_EQ(findParameter(all, "p"), &all[0]);
    EXPECT_EQ(findParameter(all, "urn:p#tone"), &all[1]);
    // An empty name finds nothing, although tone's symbol is empty too.
    EXPECT_EQ(findParameter(all, ""), nullptr);
    EXPECT_EQ(unknownParameterMessage("x"), "The instrument has no parameter \"x\"");
}

TEST(Parameters, ReportsAreThrottledPerIntervalAndTheLastValueAlwaysFollows) {
    constexpr int64_t interval = 1'000'000'000 / 30;
    ParameterReportThrottle throttle(interval);
    EXPECT_TRUE(throttle.observe(0.1, 0));
    EXPECT_FALSE(throttle.observe(0.1, 1));  // unchanged
    // Changes within the interval wait; only the latest is reported once the interval has passed.
    EXPECT_FALSE(throttle.observe(0.2, 10));
    EXPECT_FALSE(throttle.observe(0.3, 20));
    // The wait ends at exactly the interval, 33,333,333 ns after the report at 0; one nanosecond
    // earlier nothing is due.
    EXPECT_EQ(throttle.due(interval - 1), std::nullopt);
    EXPECT_EQ(throttle.due(interval), 0.3);
    EXPECT_EQ(throttle.due(interval + 1), std::nullopt);
    // A change back to the reported value within the interval reports nothing.
    EXPECT_FALSE(throttle.observe(0.4, interval + 5));
    // The value last reported is 0.3, handed out by due and not by observe, so going back to it
    // drops the pending 0.4.
    EXPECT_FALSE(throttle.observe(0.3, interval + 6));
    EXPECT_EQ(throttle.due(3 * interval), std::nullopt);
    // After a quiet interval a change is reported at once.
    EXPECT_TRUE(throttle.observe(0.9, 5 * interval));
    // 1000 changes over one second give at most 31 reports, the last value among them.
    ParameterReportThrottle busy(interval);
    int reports = 0;
    double last = -1;
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = i * 1'000'000;
        if (busy.observe(i, now)) {
            ++reports;
            last = i;
        } else if (const auto value = busy.due(now)) {
            ++reports;
            last = *value;
        }
    }
    if (const auto value = busy.due(2'000'000'000)) {
        ++reports;
        last = *value;
    }
    // One second holds about 30 intervals; the rest of the bound covers the first report and the
    // one collected after the loop.
    EXPECT_LE(reports, 32);
    EXPECT_EQ(last, 999);
}

}  // namespace
}  // namespace quillora
