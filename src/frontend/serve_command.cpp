#include "frontend/serve_command.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/command_lines.hpp"
#include "core/errors.hpp"
#include "core/midi_input.hpp"
#include "core/protocol.hpp"
#include "core/utf8.hpp"
#include "frontend/audio_backend.hpp"
#include "frontend/child_processes.hpp"
#include "frontend/commands.hpp"
#include "frontend/crash_report.hpp"
#include "frontend/ending_signals.hpp"
#include "frontend/json_writer.hpp"
#include "live/live_piano_host.hpp"
#include "live/main_thread_loop.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/lv2/alternate_signal_stack.hpp"
#include "platform/pipewire/pipewire_midi_output.hpp"
#include "platform/x11/editor_host.hpp"

namespace quillora {

namespace {

/// How long the exits wait for the main thread to free the editor's interface (which may run as a
/// process of its own and end with it) before the process ends regardless.
constexpr auto editorReleaseBound = std::chrono::seconds(2);

/// How long the end's last messages wait for a parent that does not read.
constexpr auto lastWordsBound = std::chrono::milliseconds(1000);

/// How long the helpers that hosted code started have to end after SIGTERM, before SIGKILL.
constexpr auto childEndBound = std::chrono::milliseconds(300);

/// The host once it is built, for the signal path; set once by `runServe`.
std::mutex servedHostLock;
std::shared_ptr<LivePianoHost> servedHost;

/// Set by the one path that ends the process (end of input, `shutdown`, a signal, the main-thread
/// loop returning); every other path then waits for that end.
std::atomic<bool> endClaimed{false};

/// Parameter events: on after `watchParameters` with "on": true. The watcher thread reads the values
/// `watchInterval` apart and reports each parameter at most `parameterEventsPerSecond` times a second,
/// its last value always.
constexpr auto watchInterval = std::chrono::milliseconds(10);
constexpr int64_t parameterEventsPerSecond = 30;
std::atomic<bool> watchingParameters{false};
std::once_flag watcherStarted;

[[noreturn]] void watchParameters(std::shared_ptr<LivePianoHost> host) {
    std::map<std::string, ParameterReportThrottle> throttles;
    bool watching = false;
    for (;;) {
        std::this_thread::sleep_for(watchInterval);
        const bool wanted = watchingParameters.load();
        if (!wanted) {
            watching = false;
            continue;
        }
        std::vector<ParameterDescription> parameters;
        try {
            parameters = host->parameters();
        } catch (const std::exception&) {
            continue;  // the instrument was held too long: read again next time
        }
        const int64_t now = steadyNanoseconds(std::chrono::steady_clock::now());
        if (!watching) {
            // The values when watching starts are the baseline: only changes are reported.
            throttles.clear();
            for (const ParameterDescription& parameter : parameters) {
                auto& throttle =
                    throttles.try_emplace(parameterKey(parameter), 1'000'000'000 / parameterEventsPerSecond)
                        .first->second;
                if (parameter.value) throttle.observe(*parameter.value, now);
            }
            watching = true;
            continue;
        }
        for (const ParameterDescription& parameter : parameters) {
            if (!parameter.value) continue;
            const std::string& key = parameterKey(parameter);
            auto& throttle = throttles.try_emplace(key, 1'000'000'000 / parameterEventsPerSecond).first->second;
            std::optional<double> report;
            if (throttle.observe(*parameter.value, now)) {
                report = *parameter.value;
            } else {
                report = throttle.due(now);
            }
            if (report && watchingParameters.load()) {
                writer().send({{"event", "parameter"}, {"parameter", key}, {"value", *report}});
            }
        }
    }
}

/// The MIDI input of this serve: the output with the port (null without `--midi-input`), the backend,
/// and whether the parent asked for `midiIn` events.
std::shared_ptr<PipeWireMidiOutput> servedMidiOutput;
bool servedOnPipeWire = false;
std::atomic<bool> watchingMidiInput{false};

/// What `midiInput` answers on PipeWire when serve started without `--midi-input`.
constexpr const char* midiInputNotEnabledMessage =
    "MIDI input is not enabled: start serve with --midi-input to give the host a MIDI input port";

/// The reports of what the input played, as `midiIn` events within the rate limit. The report thread.
void tellMidiInput(const LiveMixer::InputReport* report, MidiInRateLimit& limit) {
    if (!watchingMidiInput.load(std::memory_order_acquire)) return;
    const int64_t now = steadyNanoseconds(std::chrono::steady_clock::now());
    const auto tellLeftOut = [](uint64_t leftOut, int64_t at) {
        writer().send({{"event", "midiIn"}, {"leftOut", leftOut}, {"monotonicNs", at}});
    };
    if (report == nullptr) {
        if (const uint64_t leftOut = limit.flush(now)) tellLeftOut(leftOut, now);
        return;
    }
    const MidiInRateLimit::Decision decision = limit.take(now);
    if (decision.leftOut != 0) tellLeftOut(decision.leftOut, now);
    if (!decision.tell) return;
    nlohmann::json bytes = nlohmann::json::array();
    for (uint8_t i = 0; i < report->length; ++i) bytes.push_back(report->bytes[i]);
    writer().send({{"event", "midiIn"},
                   {"bytes", std::move(bytes)},
                   {"monotonicNs", report->nanoseconds},
                   {"frame", report->frame}});
}

bool claimEnd() noexcept {
    return !endClaimed.exchange(true);
}

/// Waits for the end that another thread is bringing about.
[[noreturn]] void waitForTheEnd() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void replyOk(const std::optional<int64_t>& id) {
    if (id) writer().send({{"id", *id}, {"ok", true}});
}

/// Shuts the host down and ends the process with `status`, once; a later caller waits for the first.
/// `shutdownCommand`: the end asked for by a `shutdown` command, answered with its id. A save that
/// failed is reported (failure reply with the id, else an error event, and a standard-error line)
/// and the process ends all the same.
[[noreturn]] void endServe(const std::shared_ptr<LivePianoHost>& host, int status, bool shutdownCommand = false,
                           const std::optional<int64_t>& id = std::nullopt) {
    if (!claimEnd()) waitForTheEnd();
    const auto saveFailure = host->shutdown();
    // A parent that stopped reading cannot hold the end: what cannot be written by then is given up.
    writer().giveUpAfter(std::chrono::steady_clock::now() + lastWordsBound);
    if (saveFailure) {
        reject(id, *saveFailure);
        writeStandardErrorLine("the state was not saved at shutdown: " + *saveFailure + "\n");
    } else if (shutdownCommand) {
        replyOk(id);
    }
    host->releaseEditor(editorReleaseBound);
    endChildProcesses(childEndBound);
    flushAndExit(status, true);
}

/// The first SIGTERM, SIGINT or SIGHUP: the end of input's steps, then status 128 + the number.
[[noreturn]] void endServeOnSignal(int signalNumber) {
    useAlternateSignalStackOnThisThread();  // the final save runs plug-in code here
    std::shared_ptr<LivePianoHost> host;
    {
        std::lock_guard guard(servedHostLock);
        host = servedHost;
    }
    if (!host) {
        // Still starting: nothing to save yet.
        if (!claimEnd()) waitForTheEnd();
        endChildProcesses(childEndBound);
        flushAndExit(128 + signalNumber, true);
    }
    endServe(host, 128 + signalNumber);
}

/// Reads standard input, serves each line and, at the end of input, ends the process. Each line is
/// served with the time at which the read that completed it returned.
[[noreturn]] void readCommands(std::shared_ptr<LivePianoHost> host) {
    useAlternateSignalStackOnThisThread();  // saves and stopped-output MIDI run plug-in code here
    CommandLineSplitter lines;
    std::chrono::steady_clock::time_point readTime;
    const auto onLine = [&](std::string_view line) {
        if (endClaimed.load()) waitForTheEnd();
        serveLine(line, host, readTime);
    };
    const auto onOverlong = [&] {
        if (endClaimed.load()) waitForTheEnd();
        writer().send({{"event", "error"}, {"message", overlongCommandLineMessage()}});
    };
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        readTime = std::chrono::steady_clock::now();
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking input from the parent: wait for it rather than take it for the end.
            pollfd input{STDIN_FILENO, POLLIN, 0};
            ::poll(&input, 1, -1);
            continue;
        }
        if (count <= 0) break;
        lines.feed(std::string_view(buffer.data(), static_cast<size_t>(count)), onLine, onOverlong);
    }
    lines.finish(onLine, onOverlong);
    endServe(host, 0);
}

}  // namespace

void handleServeCommand(const HostCommand& command, const std::shared_ptr<LivePianoHost>& host,
                        std::chrono::steady_clock::time_point readTime) {
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, command::Midi>) {
                host->send(c.bytes, c.delayFrames, readTime);
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::Volume>) {
                host->setVolume(c.percent);
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::Output>) {
                host->setOutput(c.name);
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::ShowEditor>) {
                const std::optional<int64_t> id = c.id;
                host->showEditor(
                    [id](EditorResult shown) {
                        if (shown.error) {
                            reject(id, *shown.error);
                        } else {
                            replyOk(id);
                        }
                    },
                    [](EditorResult saved) {
                        if (saved.error) {
                            writer().send({{"event", "error"}, {"message", *saved.error}});
                        } else {
                            writer().send({{"event", "stateSaved"}, {"path", saved.path}});
                        }
                    });
            } else if constexpr (std::is_same_v<T, command::SaveState>) {
                const std::string path = host->saveState();
                writer().send({{"event", "stateSaved"}, {"path", path}});
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::Shutdown>) {
                endServe(host, 0, true, c.id);
            } else if constexpr (std::is_same_v<T, command::Presets>) {
                const nlohmann::json presets = presetsJson(host->presets());
                if (c.id) writer().send({{"id", *c.id}, {"ok", true}, {"presets", presets}});
            } else if constexpr (std::is_same_v<T, command::LoadPreset>) {
                host->loadPreset(c.preset);
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::SavePreset>) {
                const PresetDescription saved = host->savePreset(c.name);
                if (c.id) writer().send({{"id", *c.id}, {"ok", true}, {"preset", presetsJson({saved}).front()}});
            } else if constexpr (std::is_same_v<T, command::DeletePreset>) {
                host->deletePreset(c.preset);
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::Parameters>) {
                const nlohmann::json parameters = parametersJson(host->parameters());
                if (c.id) writer().send({{"id", *c.id}, {"ok", true}, {"parameters", parameters}});
            } else if constexpr (std::is_same_v<T, command::Set>) {
                host->setParameter(c.parameter, c.value, c.delayFrames, readTime);
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::WatchParameters>) {
                if (c.on) std::call_once(watcherStarted, [&] { std::thread(watchParameters, host).detach(); });
                watchingParameters.store(c.on);
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::MidiInput>) {
                if (!servedOnPipeWire) throw PianoHostError::io(midiInputNeedsPipeWireMessage);
                if (!servedMidiOutput) throw PianoHostError::io(midiInputNotEnabledMessage);
                servedMidiOutput->setMidiSource(c.source);
                replyOk(c.id);
            } else if constexpr (std::is_same_v<T, command::WatchMidiInput>) {
                if (!servedOnPipeWire) throw PianoHostError::io(midiInputNeedsPipeWireMessage);
                watchingMidiInput.store(c.on, std::memory_order_release);
                replyOk(c.id);
            }
        },
        command);
}

void serveLine(std::string_view line, const std::shared_ptr<LivePianoHost>& host,
               std::chrono::steady_clock::time_point readTime) {
    if (line.empty()) return;
    const std::string text = replacingInvalidUtf8(line);
    HostCommand command;
    try {
        command = decode(text);
    } catch (const std::exception& error) {
        nlohmann::json event = {{"event", "error"}, {"message", describeError(error)}};
        if (const auto id = peekId(text)) event["id"] = *id;
        writer().send(event);
        return;
    }
    try {
        handleServeCommand(command, host, readTime);
    } catch (const std::exception& error) {
        reject(id(command), describeError(error));
    }
}

void runServe(const Arguments& arguments) {
    const SupportedPlugin plugin = pluginOption(arguments);
    const std::optional<std::string> statePath = arguments.value("state");
    const std::optional<std::string> outputName = arguments.value("output");
    const double volume = arguments.doubleOption("volume", 70);
    const std::optional<std::string> midiInput = arguments.value("midi-input");
    // A parent that goes away closes our standard output first: a failed write must not end the
    // process before the end of input shuts the host down and saves the state.
    surviveBrokenPipes();
    // SIGTERM, SIGINT and SIGHUP end in order from here on (they are blocked since `runMain`).
    watchEndingSignals(endServeOnSignal);

    // Lives until the process ends: the reader thread and queued work may use it to the last moment.
    auto* loop = new MainThreadLoop();
    // From here on a plug-in may be loaded: its crash must still reach the parent as an error event.
    installCrashReport(writer().output(), plugin.name);
    std::shared_ptr<LivePianoHost> host;
    try {
        auto audio = openAudioBackend(true, midiInput);
        servedOnPipeWire = audio.pipewire;
        servedMidiOutput = audio.midiOutput;
        LiveHostServices services = defaultLiveHostServices(audio.devices, audio.stream, loop);
        // The display is opened by the first showEditor that needs it, and again after it went away.
        services.openEditorDisplay = [] { return std::make_unique<X11EditorHost>(); };
        host = LivePianoHost::create(plugin, statePath, outputName, volume, std::move(services));
    } catch (const std::exception& error) {
        fail(describeError(error));
    }

    {
        std::lock_guard guard(servedHostLock);
        servedHost = host;
    }
    if (servedMidiOutput) {
        host->watchInputReports([limit = std::make_shared<MidiInRateLimit>()](const LiveMixer::InputReport* report) {
            tellMidiInput(report, *limit);
        });
    }
    writer().send({{"event", "ready"},
                   {"plugin", plugin.id},
                   {"sampleRate", host->sampleRate()},
                   {"protocol", pianoHostProtocolVersion}});

    std::thread(readCommands, host).detach();
    loop->run();
    endServe(host, 0);
}

}  // namespace quillora
