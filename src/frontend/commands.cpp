/*
 * Runs the program from its argument vector: it secures the standard descriptors, prepares signals
 * and the protocol channel, then hands over to the command named. Rendering checks its options,
 * announces itself, runs the offline renderer and ends the process with a result or an error
 * event. Probing is rendering with a prepared argument vector: it writes a tiny MIDI file and goes
 * through the same path. The set-up order matters, since threads, child processes and plug-ins
 * inherit or disturb what was arranged before them.
 */
#include "frontend/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "core/errors.hpp"
#include "core/protocol.hpp"
#include "core/render_report.hpp"
#include "core/sample_readiness.hpp"
#include "frontend/child_processes.hpp"
#include "frontend/crash_report.hpp"
#include "frontend/ending_signals.hpp"
#include "frontend/json_writer.hpp"
#include "frontend/list_command.hpp"
#include "frontend/serve_command.hpp"
#include "offline/offline_render.hpp"
#include "platform/files/descriptor_io.hpp"
#include "platform/files/foreign_output.hpp"
#include "platform/plist/atomic_file.hpp"

namespace quillora {

// The sizes must stay in step with the bytes: the track length 13 is 4 + 5 + 4 bytes of events,
// and 14 + 8 + 13 gives the 35 of the array. The delta time 0x83 0x60 is 3 * 128 + 96 = 480 ticks,
// one quarter note.
const std::array<uint8_t, 35> probeMidi = {
    0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01,  // MThd, format 0, 1 track
    0x01, 0xE0,                                                              // 480 ticks per quarter
    0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x0D,                          // MTrk, 13 bytes
    0x00, 0x90, 0x3C, 0x64,                                                  // note on C4, velocity 100
    0x83, 0x60, 0x80, 0x3C, 0x00,                                            // 480 ticks later: note off
    0x00, 0xFF, 0x2F, 0x00,                                                  // end of track
};

std::string temporaryDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
    return "/tmp";
}

// Draws four 32-bit words and spreads each over four bytes, low byte first. The dashes before
// bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
std::string randomUuidString() {
    std::random_device source;
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = source();
        for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    // Only the marked bits are overwritten, the rest stay random: 0xAB becomes 0x4B here, and 0xFF
    // becomes 0xBF in the line below.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

// A missing option and an unknown id end in the same message; `fail` does not return, so callers
// always get a valid entry.
SupportedPlugin pluginOption(const Arguments& arguments) {
    if (auto id = arguments.value("plugin")) {
        if (auto plugin = SupportedPlugin::fromId(*id)) return *plugin;
    }
    fail("--plugin must be vsl or pianoteq");
}

void runRender(const Arguments& arguments, std::optional<AudioFileFormat> format) {
    const SupportedPlugin plugin = pluginOption(arguments);
    const auto midiPath = arguments.value("midi");
    if (!midiPath) fail("--midi is required");
    const auto outputPath = arguments.value("out");
    if (!outputPath) fail("--out is required");

    // Sent once the three required options are known to be present. Errors found later, such as a
    // malformed --set, therefore reach the parent after "ready".
    writer().send(
        {{"event", "ready"}, {"mode", "render"}, {"plugin", plugin.id}, {"protocol", pianoHostProtocolVersion}});
    // From here on a plug-in may be loaded: its crash must still reach the parent as an error event.
    installCrashReport(writer().output(), plugin.name);

    std::vector<std::pair<std::string, double>> parameterSettings;
    for (const std::string& setting : arguments.values("set")) {
        // Splits at the last equals sign because a uri may contain some itself: "a=b=0.5" sets
        // "a=b" to 0.5. Text without an equals sign, with nothing before it or without a number
        // after it is refused.
        const size_t equals = setting.rfind('=');
        const auto value = equals == std::string::npos ? std::nullopt : parseDecimal(setting.substr(equals + 1));
        if (!value || equals == 0) fail("--set must be <symbol or uri>=<number>, but it is \"" + setting + "\"");
        parameterSettings.emplace_back(setting.substr(0, equals), *value);
    }
    const double readyTimeout = arguments.doubleOption("ready-timeout", 90);
    // Text that is not a number has already become 90, so what this catches is a literal "nan",
    // which would make every comparison with the timeout false.
    if (std::isnan(readyTimeout)) fail("--ready-timeout must be a number of seconds");
    // Optional numbers such as the sample rate stay absent both when they are not given and when
    // their text is not a number. A `format` from the caller wins over the extension of the output
    // path.
    const OfflineRenderOptions options{
        .plugin = plugin,
        .midiPath = *midiPath,
        .statePath = arguments.value("state"),
        .outputPath = *outputPath,
        .tailSeconds = arguments.doubleOption("tail", 5),
        .sampleRate = arguments.optionalDouble("sample-rate"),
        .gainDb = arguments.doubleOption("gain-db", 0),
        .readyTimeout = readyTimeout,
        .maxSeconds = arguments.optionalDouble("max-seconds"),
        .outputFormat = format.value_or(audioFileFormatForPath(*outputPath)),
        .preset = arguments.value("preset"),
        .parameterSettings = std::move(parameterSettings),
    };

    try {
        OfflineRenderServices services = defaultOfflineRenderServices();
        // Success ends the process at once, before the instrument's own clean-up can fail.
        services.rendered = [](const OfflineRenderReport& report) {
            writer().send(renderedEvent(report));
            flushAndExit(0, true);
        };
        renderOffline(options, services);
        // Handled apart from other exceptions so that the parent gets the probe counts as fields
        // of the event, not just a message.
        flushAndExit(0, true);  // not reached: `rendered` ends the process
    } catch (const ReadinessTimeoutError& timeout) {
        writer().send({{"event", "error"},
                       {"message", timeout.message()},
                       {"verifiedProbes", timeout.verifiedProbes()},
                       {"totalProbes", timeout.totalProbes()}});
        flushAndExit(1);
    } catch (const std::exception& error) {
        fail(describeError(error));
    }
}

void runProbe(const Arguments& arguments, std::string_view programPath) {
    const std::filesystem::path directory = temporaryDirectory();
    // The random part keeps probes that run at the same time from writing to one file.
    const std::filesystem::path midiPath = directory / ("quillora-piano-host-probe-" + randomUuidString() + ".mid");
    const auto pluginValue = arguments.value("plugin");
    // Without --out, a probe of vsl with /tmp as the directory writes /tmp/quillora-vsl-probe.wav.
    // The plug-in id is not checked yet; `pluginOption` does that once rendering starts.
    const auto outputPath = arguments.value("out").value_or(
        (directory / ("quillora-" + pluginValue.value_or("plugin") + "-probe.wav")).string());

    // The temporary directory must exist already: the probe does not create it.
    struct stat directoryInfo {};
    // Yields the system's own error when the path cannot be examined, 0 for a directory, and
    // ENOTDIR when something else has that name.
    const int directoryError = ::stat(directory.c_str(), &directoryInfo) != 0 ? errno
                               : S_ISDIR(directoryInfo.st_mode)               ? 0
                                                                              : ENOTDIR;
    if (directoryError != 0) {
        fail("Could not create probe MIDI: " + midiPath.string() + ": " + std::strerror(directoryError));
    }
    try {
        writeFileAtomically(midiPath.string(), probeMidi);
    } catch (const std::system_error& error) {
        fail("Could not create probe MIDI: " + midiPath.string() + ": " + error.code().message());
    }

    // Built as a full command line because the parser skips element 0 and takes element 1 as the
    // command. The tail is 2 seconds instead of the usual 5. Options not copied here or below,
    // such as --gain-db, keep the defaults of `runRender`.
    std::vector<std::string> argv = {
        programPath.empty() ? std::string("quillora-piano-host") : std::string(programPath),
        "render",
        "--plugin",
        pluginValue.value_or(""),
        "--midi",
        midiPath.string(),
        "--out",
        outputPath,
        "--tail",
        "2"};
    if (auto state = arguments.value("state")) {
        argv.push_back("--state");
        argv.push_back(*state);
    }
    if (auto preset = arguments.value("preset")) {
        argv.push_back("--preset");
        argv.push_back(*preset);
    }
    // Each setting is passed on with its own option word, which keeps their number and order; a
    // single lookup would yield just the last one.
    for (const std::string& setting : arguments.values("set")) {
        argv.push_back("--set");
        argv.push_back(setting);
    }
    runRender(Arguments(argv), AudioFileFormat::wav);
}

int runMain(int argc, const char* const* argv) {
    // Before anything else: a closed standard descriptor would be taken by the next file, pipe or
    // eventfd opened, and then carry protocol frames or diagnostics into it.
    const ClosedStandardDescriptors closed = openClosedStandardDescriptors();
    // Tests what was closed at the start, since the descriptors have been opened again by now. The
    // message is written only if standard error was open, and directly, as there is no protocol
    // channel to carry an event.
    if (closed.output) {
        if (!closed.error) {
            writeAll(STDERR_FILENO,
                     "quillora-piano-host: standard output is closed; it carries the protocol, so there is "
                     "nothing to do\n");
        }
        return 1;
    }
    const Arguments arguments(argc, argv);
    const std::string& command = arguments.command();
    // Threads inherit the signal mask: block before the first one starts.
    if (command == "serve") blockEndingSignals();
    // The commands that load plug-ins keep the protocol and our diagnostics apart from what they
    // print; the others only keep standard output for the protocol.
    const bool hostsPlugins =
        command == "serve" || command == "render" || command == "probe" || command == "parameters";
    int protocolFd = STDOUT_FILENO;
    // Must come before the first use of `writer()` in this function, so that events go to the
    // descriptor chosen here. Both branches return the one that carries the protocol from now on.
    if (hostsPlugins) {
        protocolFd = separateForeignOutput();
        useProtocolDescriptor(protocolFd);
    } else {
        protocolFd = isolateProtocolOutput();
    }
    preferOffscreenQtWithoutDisplay();
    // What plug-ins start by fork() gets none of our handlers (exec alone resets them).
    if (hostsPlugins) cleanSignalsInChildren();
    // The result is dropped on purpose: the call makes sure the writer exists before a command
    // runs.
    writer();
    if (command == "list") return runList(arguments);
    if (command == "presets") return runPresets(arguments);
    if (command == "parameters") return runParameters(arguments);
    // No status is returned for render and probe, since they end the process themselves.
    if (command == "serve") runServe(arguments);
    if (command == "render") runRender(arguments);
    if (command == "probe") runProbe(arguments, argc > 0 ? argv[0] : "");

    // Reached with no command or an unknown one. Both print the usage text to the protocol
    // descriptor, but only the unknown command gives status 1.
    std::string usage(usageText);
    usage += '\n';
    writeAll(protocolFd, usage);
    return command.empty() ? 0 : 1;
}

}  // namespace quillora
