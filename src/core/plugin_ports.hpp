// Decisions about a plug-in's ports that need no plug-in: which saved control values may reach a
// port, and how many audio outputs become the instrument's stereo channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

/// What to do with a saved value for a control input whose declared range is [minimum, maximum]
/// (either bound NaN when the plug-in declares none).
struct ControlValueVerdict {
    enum class Kind {
        accept,  ///< within range: `value` is the saved value
        clamp,   ///< outside the declared range: `value` is the nearest bound
        skip,    ///< not finite (or out of float range with no bound): the port keeps its value
    };
    Kind kind = Kind::accept;
    float value = 0;
};

/// Pure; any thread.
ControlValueVerdict checkControlValue(double saved, float minimum, float maximum) noexcept;

/// The standard-error line for a verdict other than `accept`, naming the port; empty for accept.
/// Pure; any thread.
std::string describeControlValueVerdict(const ControlValueVerdict& verdict, const std::string& symbol, double saved,
                                        float minimum, float maximum);

/// One audio output port as the plug-in describes it: its port group (empty for none) and its
/// designated side.
struct AudioOutputDescription {
    enum class Side { unspecified, left, right };
    std::string group;
    Side side = Side::unspecified;
};

/// How audio output ports become the instrument's channels.
struct OutputLayout {
    enum class Kind {
        /// Every output is one channel, in port order (the plug-in declares nothing).
        everyOutput,
        /// Two channels: the outputs `left` and `right`; the others are rendered and discarded.
        mainPair,
        /// Two channels mixed from every output with `gains` (left, right) per output: outputs
        /// designated left or right go to that side, the others to the centre at equal power
        /// (1/sqrt(2) on each side).
        designatedMix,
    };
    struct Gains {
        float left = 0;
        float right = 0;
        bool operator==(const Gains&) const = default;
    };
    Kind kind = Kind::everyOutput;
    size_t left = 0;
    size_t right = 0;
    std::vector<Gains> gains;
};

/// Chooses the layout for `outputs` (in port order):
/// - the left and right members of `mainGroup` (the plug-in's main output group) when it has both;
/// - else the first left and first right output that belong to no group;
/// - else, when any output has a group or a side, the designated mix;
/// - else every output.
/// Pure; any thread.
OutputLayout chooseOutputLayout(const std::vector<AudioOutputDescription>& outputs, const std::string& mainGroup);

}  // namespace quillora
