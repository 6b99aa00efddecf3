// One interface over the private PulseAudio daemon and the private PipeWire stack, so that a test
// can run against both: the test matrix of the audio backends.
//
// A suite joins the matrix with one line:
//   QUILLORA_BOTH_AUDIO_SERVERS(MySuite);   // after `class MySuite : public ::testing::TestWithParam<AudioServerKind>`
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pulse_server.hpp"

namespace quillora::testing {

enum class AudioServerKind { pulseaudio, pipewire };

/// "PulseAudio" or "PipeWire" (test names).
std::string audioServerName(AudioServerKind kind);

/// Threads: one test thread at a time.
class AudioTestServer {
public:
    virtual ~AudioTestServer() = default;
    virtual AudioServerKind kind() const = 0;
    /// The environment of a host process that must play on this server (its backend forced).
    virtual std::map<std::string, std::string> clientEnvironment() const = 0;
    /// The sink's device id as the host reports it, or -1.
    virtual int64_t sinkIndex(const std::string& name) const = 0;
    virtual std::vector<std::string> sinkNames() const = 0;
    virtual void loadSink(const PulseSinkSpec& sink) = 0;
    virtual void unloadSink(const std::string& name) = 0;
    virtual void setDefaultSink(const std::string& name) = 0;
    /// Kills the server (SIGKILL); `restart` brings it back with the sinks and default it had.
    virtual void kill() = 0;
    virtual void restart() = 0;
    /// Records what sink `name` plays, from now on.
    virtual std::unique_ptr<MonitorRecording> record(const std::string& name, uint32_t rate = 48000) const = 0;
    /// The PulseAudio daemon itself (pause, resume, pactl), or null on PipeWire.
    virtual PrivatePulseServer* pulseDaemon() { return nullptr; }
};

/// Starts a private server of `kind` with `sinks` and `defaultSink` (the first when empty).
std::unique_ptr<AudioTestServer> startAudioTestServer(AudioServerKind kind, std::vector<PulseSinkSpec> sinks,
                                                      std::string defaultSink = "");

/// The environment of a host process that finds no server of `kind` at all.
std::map<std::string, std::string> noAudioServerEnvironment(AudioServerKind kind);

/// Test-name suffix for a matrix parameter.
struct AudioServerParamName {
    std::string operator()(const ::testing::TestParamInfo<AudioServerKind>& info) const {
        return audioServerName(info.param);
    }
};

}  // namespace quillora::testing

/// Instantiates the value-parameterised suite `Suite` for both audio servers.
#define QUILLORA_BOTH_AUDIO_SERVERS(Suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(, Suite,                                                            \
                             ::testing::Values(::quillora::testing::AudioServerKind::pulseaudio, \
                                               ::quillora::testing::AudioServerKind::pipewire),  \
                             ::quillora::testing::AudioServerParamName())
