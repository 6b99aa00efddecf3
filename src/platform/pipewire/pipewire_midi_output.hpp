// The realtime output over PipeWire with a MIDI input port: one filter node with two audio output
// ports (FL, FR, 32-bit float at the graph's rate) and one MIDI input port, all processed in the
// same callback on PipeWire's realtime data thread, so that what arrives on the input plays in the
// cycle it arrived in, at its frame. The host links the node itself: its audio ports to the selected
// sink (or the default), its MIDI port to the chosen sources, which it follows as they come and go.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/midi_input.hpp"
#include "platform/pipewire/pipewire_output_common.hpp"

namespace quillora {

/// A MIDI output port of the graph, offered as a source.
struct PipeWireMidiSource {
    std::string name;   // what `--midi-input` takes: the port's alias, else "node:port"
    std::string node;   // node.name of its node
    std::string port;   // port.name
    std::string alias;  // port.alias, empty when none
};

/// The source name that links every MIDI source there is and every one that appears later.
inline constexpr const char* allMidiSources = "all";

/// Threads: `selectDevice`, `start`, `stop`, `setMidiSource` and `midiSources` from one control thread
/// at a time, never from PipeWire's loop thread; the getters from any thread. The render function runs
/// on PipeWire's data thread with the timing of `PipeWireOutputStream` and the cycle's MIDI input
/// (`RenderTiming::inputMidi`, channel messages only, at their frames).
class PipeWireMidiOutput final : public PipeWireOutputBase {
public:
    /// `midiSource`: a MIDI output port by name or alias, a node (all of its MIDI output ports) by name
    /// or description, or `allMidiSources`; absent: the port links nothing.
    explicit PipeWireMidiOutput(std::optional<std::string> midiSource, std::string nodeLatency);
    ~PipeWireMidiOutput() override;
    PipeWireMidiOutput(const PipeWireMidiOutput&) = delete;
    PipeWireMidiOutput& operator=(const PipeWireMidiOutput&) = delete;

    // `selectDevice`, `stop` and the getters: as `PipeWireOutputBase`. `start` connects the filter,
    // links its audio ports to the selected sink (the default when none was selected) and its MIDI
    // port to the sources, and waits until it streams.

    /// Links the MIDI port to `source` from now on (absent: to nothing), unlinking the others.
    void setMidiSource(const std::optional<std::string>& source);
    std::optional<std::string> midiSource() const;
    /// The MIDI output ports of the graph now, by name. Raises `PianoHostError::audio` as
    /// `selectDevice` when the server does not answer.
    std::vector<PipeWireMidiSource> midiSources();
    /// MIDI bytes the input carried that reached no instrument: system exclusive and real-time bytes.
    /// Any thread.
    uint64_t skippedInputBytes() const { return skippedBytes_.load(std::memory_order_relaxed); }

private:
    struct Port;
    struct Node;
    struct Registry;
    static void onProcess(void* self, spa_io_position* position) noexcept;
    void onStateChanged(pw_filter_state state, const char* error);
    void onConnectionChange(AudioSystemChange change);
    /// Lock held: the registry of our own (ports and nodes, for the links).
    void bindRegistry(pw_core* core);
    void dropRegistry();
    void onGlobal(uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(uint32_t id);
    /// Lock held: creates the links that should be there and drops those that should not.
    void relink();
    /// Binds the registry before the filter is made.
    void prepare(pw_core* core) override { bindRegistry(core); }
    bool connectNode(pw_core* core) override;
    void releaseNode() override;
    bool nodeStreaming() const override { return state_ == PW_FILTER_STATE_STREAMING; }
    bool nodeInError() const override { return state_ == PW_FILTER_STATE_ERROR; }
    /// Lock held: the MIDI output ports `source` names.
    bool matchesSource(const Port& port) const;
    std::string sourceName(const Port& port) const;
    /// Data thread: the cycle's MIDI into `input_`; returns how many events.
    size_t readInput(uint32_t frames) noexcept;

    std::atomic<uint64_t> skippedBytes_{0};
    std::atomic<bool> connected_{false};
    // Only on the data thread.
    MidiByteStreamFilter byteFilter_;
    std::unique_ptr<InputMidiEvent[]> input_;
    std::unique_ptr<float[]> interleaved_;
    // Under the loop lock:
    std::optional<std::string> source_;
    pw_filter* filter_ = nullptr;
    spa_hook filterListener_{};
    void* left_ = nullptr;
    void* right_ = nullptr;
    void* midi_ = nullptr;
    pw_filter_state state_ = PW_FILTER_STATE_UNCONNECTED;
    std::unique_ptr<Registry> registry_;
};

}  // namespace quillora
