#include "frontend/serve_command.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <thread>
#include <variant>

#include "core/errors.hpp"
#include "core/protocol.hpp"
#include "frontend/commands.hpp"
#include "frontend/json_writer.hpp"
#include "live/live_piano_host.hpp"
#include "live/main_thread_loop.hpp"
#include "platform/pulse/pulse_device_system.hpp"
#include "platform/pulse/pulse_output_stream.hpp"
#include "platform/x11/editor_host.hpp"

namespace quillora {

namespace {

[[noreturn]] void endServe(const std::shared_ptr<LivePianoHost>& host) {
    host->shutdown();
    flushAndExit(0, true);
}

void replyOk(const std::optional<int64_t>& id) {
    if (id) writer().send({{"id", *id}, {"ok", true}});
}

/// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
size_t validSequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t minimum = 0;
    uint32_t value = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

/// Reads standard input line by line and serves each line; at the end of input ends the process.
[[noreturn]] void readCommands(std::shared_ptr<LivePianoHost> host) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        const auto readTime = std::chrono::steady_clock::now();
        pending.append(buffer, static_cast<size_t>(count));
        size_t start = 0;
        for (;;) {
            const size_t newline = pending.find('\n', start);
            if (newline == std::string::npos) break;
            size_t end = newline;
            if (end > start && pending[end - 1] == '\r') --end;
            serveLine(std::string_view(pending).substr(start, end - start), host, readTime);
            start = newline + 1;
        }
        pending.erase(0, start);
    }
    // A last line without a line feed still counts.
    if (!pending.empty()) {
        if (pending.back() == '\r') pending.pop_back();
        serveLine(pending, host, std::chrono::steady_clock::now());
    }
    endServe(host);
}

}  // namespace

std::string replacingInvalidUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t length = validSequenceLength(bytes);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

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
                host->shutdown();
                replyOk(c.id);
                flushAndExit(0, true);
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
    // A parent that goes away closes our standard output first: a failed write must not end the
    // process before the end of input shuts the host down and saves the state.
    ::signal(SIGPIPE, SIG_IGN);

    // Lives until the process ends: the reader thread and queued work may use it to the last moment.
    auto* loop = new MainThreadLoop();
    // The editor windows, when a display answers; the loop serves its connection and idle timer.
    // Like the loop, it lives until the process ends.
    X11EditorHost* editors = nullptr;
    std::string noDisplay;
    try {
        editors = new X11EditorHost();
        loop->watchFileDescriptor(editors->connectionFd(), POLLIN, [editors](short) { editors->processEvents(); });
        loop->watchFileDescriptor(editors->idleTimerFd(), POLLIN, [editors](short) { editors->idleTick(); });
    } catch (const PianoHostError& error) {
        noDisplay = error.errorDescription();
    }
    std::shared_ptr<LivePianoHost> host;
    try {
        auto devices = std::make_shared<PulseDeviceSystem>();
        auto stream = std::make_shared<PulseOutputStream>();
        LiveHostServices services = defaultLiveHostServices(devices, stream, loop);
        services.editorWindows = editors;
        if (editors == nullptr) services.noEditorWindows = noDisplay;
        host = LivePianoHost::create(plugin, statePath, outputName, volume, std::move(services));
    } catch (const std::exception& error) {
        fail(describeError(error));
    }

    writer().send({{"event", "ready"},
                   {"plugin", plugin.id},
                   {"sampleRate", host->sampleRate()},
                   {"protocol", pianoHostProtocolVersion}});

    std::thread(readCommands, host).detach();
    loop->run();
    endServe(host);
}

}  // namespace quillora
