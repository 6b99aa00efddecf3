// Which audio backend plays, and the line that says so.
#include "core/audio_backend_rules.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

// A forced name must match exactly: "PipeWire" and "pipewire " with a trailing space yield no
// choice at all, and the server is not asked as a fallback. An empty string counts as unset, so
// the probe decides.
TEST(AudioBackendChoice, AForcedBackendAsksNothingAndAnythingElseAsksTheServer) {
    struct Case {
        std::optional<std::string_view> forced;
        bool answers;
        std::optional<AudioBackendChoice> choice;
        bool asked;
    };
    const AudioBackendChoice pipewireForced{AudioBackend::pipewire, "QUILLORA_AUDIO=pipewire"};
    const AudioBackendChoice pulseForced{AudioBackend::pulseaudio, "QUILLORA_AUDIO=pulseaudio"};
    const AudioBackendChoice answered{AudioBackend::pipewire, "a PipeWire server answered"};
    const AudioBackendChoice unanswered{AudioBackend::pulseaudio, "no PipeWire server answered"};
    const std::vector<Case> cases = {
        {"pipewire", false, pipewireForced, false},
        {"pulseaudio", true, pulseForced, false},
        {std::nullopt, true, answered, true},
        {std::nullopt, false, unanswered, true},
        {"", true, answered, true},
        {"PipeWire", true, std::nullopt, false},
        {"jack", false, std::nullopt, false},
        {"pipewire ", true, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a probe call in one case cannot count for the next. The
        // "pulseaudio" case has a server that would answer, which shows that the forced name wins
        // without the probe running.
        bool asked = false;
        const auto choice = chooseAudioBackend(c.forced, [&] {
            asked = true;
            return c.answers;
        });
        EXPECT_EQ(choice, c.choice) << c.forced.value_or("(unset)");
        EXPECT_EQ(asked, c.asked) << c.forced.value_or("(unset)");
    }
    // The choice carries its own reason, and the line puts it in parentheses and ends with a line
    // feed.
    EXPECT_EQ(audioBackendLine(answered), "audio backend: PipeWire (a PipeWire server answered)\n");
    EXPECT_EQ(audioBackendLine(pulseForced), "audio backend: PulseAudio (QUILLORA_AUDIO=pulseaudio)\n");
}

}  // namespace
}  // namespace quillora
