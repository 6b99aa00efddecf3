/*
 * Wraps the private PulseAudio and PipeWire servers in one interface, so that a test can be
 * written once and run against both. `startAudioTestServer` picks the wrapper from the kind, and
 * its constructor passes the sinks and the default sink on to the server it owns. Calls then go
 * straight to that server, which lives as long as the wrapper. The two differ in how a recording
 * is made and in whether the daemon itself can be reached.
 */
#include "audio_test_server.hpp"

#include "pipewire_server.hpp"

namespace quillora::testing {
namespace {

class PulseTestServer final : public AudioTestServer {
public:
    PulseTestServer(std::vector<PulseSinkSpec> sinks, std::string defaultSink)
        : server_(std::move(sinks), std::move(defaultSink)) {}
    AudioServerKind kind() const override { return AudioServerKind::pulseaudio; }
    std::map<std::string, std::string> clientEnvironment() const override { return server_.clientEnvironment(); }
    int64_t sinkIndex(const std::string& name) const override { return server_.sinkIndex(name); }
    std::vector<std::string> sinkNames() const override { return server_.sinkNames(); }
    void loadSink(const PulseSinkSpec& sink) override { server_.loadSink(sink); }
    void unloadSink(const std::string& name) override { server_.unloadSink(name); }
    void setDefaultSink(const std::string& name) override { server_.setDefaultSink(name); }
    void kill() override { server_.kill(); }
    void restart() override { server_.restart(); }
    std::unique_ptr<MonitorRecording> record(const std::string& name, uint32_t rate) const override {
        // The recording is built directly on the daemon here, whereas the PipeWire wrapper asks
        // its server to create one.
        return std::make_unique<MonitorRecording>(server_, name, rate);
    }
    // Points into this object, so the pointer must not outlive the wrapper.
    PrivatePulseServer* pulseDaemon() override { return &server_; }

private:
    PrivatePulseServer server_;
};

// Does not override `pulseDaemon`, so callers get null and must check before using daemon-specific
// controls.
class PipeWireTestServer final : public AudioTestServer {
public:
    PipeWireTestServer(std::vector<PulseSinkSpec> sinks, std::string defaultSink)
        : server_(std::move(sinks), std::move(defaultSink)) {}
    AudioServerKind kind() const override { return AudioServerKind::pipewire; }
    std::map<std::string, std::string> clientEnvironment() const override { return server_.clientEnvironment(); }
    int64_t sinkIndex(const std::string& name) const override { return server_.sinkIndex(name); }
    std::vector<std::string> sinkNames() const override { return server_.sinkNames(); }
    void loadSink(const PulseSinkSpec& sink) override { server_.loadSink(sink); }
    void unloadSink(const std::string& name) override { server_.unloadSink(name); }
    void setDefaultSink(const std::string& name) override { server_.setDefaultSink(name); }
    void kill() override { server_.kill(); }
    void restart() override { server_.restart(); }
    std::unique_ptr<MonitorRecording> record(const std::string& name, uint32_t rate) const override {
        return server_.record(name, rate);
    }

private:
    PrivatePipeWireServer server_;
};

}  // namespace

std::string audioServerName(AudioServerKind kind) {
    return kind == AudioServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

// Both branches move from the same arguments, which is sound because only one of them runs.
std::unique_ptr<AudioTestServer> startAudioTestServer(AudioServerKind kind, std::vector<PulseSinkSpec> sinks,
                                                      std::string defaultSink) {
    if (kind == AudioServerKind::pipewire) {
        return std::make_unique<PipeWireTestServer>(std::move(sinks), std::move(defaultSink));
    }
    return std::make_unique<PulseTestServer>(std::move(sinks), std::move(defaultSink));
}

// Names the backend explicitly, so that a host process fails on the requested kind instead of
// finding the other one or the user's own server.
std::map<std::string, std::string> noAudioServerEnvironment(AudioServerKind kind) {
    if (kind == AudioServerKind::pipewire) {
        // A PipeWire client may look for its socket in either runtime directory, so both point to
        // a place that does not exist.
        return {{"QUILLORA_AUDIO", "pipewire"},
                {"PIPEWIRE_REMOTE", ""},
                {"PIPEWIRE_RUNTIME_DIR", "/nonexistent/quillora"},
                {"XDG_RUNTIME_DIR", "/nonexistent/quillora"}};
    }
    // A single variable is enough here, as `PULSE_SERVER` gives the client the full socket path.
    return {{"QUILLORA_AUDIO", "pulseaudio"}, {"PULSE_SERVER", "unix:/nonexistent/quillora/native"}};
}

}  // namespace quillora::testing
