// The command-line front end: dispatch on the command word and the render and probe commands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/audio_file_format.hpp"
#include "core/catalog.hpp"
#include "frontend/arguments.hpp"

namespace quillora {

/// The Standard MIDI File that `probe` renders: one note, key 60, velocity 100, 480 ticks at
/// the default 120 beats per minute (0.5 s).
extern const std::array<uint8_t, 35> probeMidi;

/// The process entry: parses the arguments and runs the command. Returns the exit status for
/// the commands that return; render and probe end the process themselves. Main thread.
int runMain(int argc, const char* const* argv);

/// The catalog entry named by --plugin; fails the process when there is none.
SupportedPlugin pluginOption(const Arguments& arguments);

/// Renders --midi through --plugin into --out and reports it, in `format`, or when that is absent in
/// the format of --out's extension (`audioFileFormatForPath`). Never returns.
[[noreturn]] void runRender(const Arguments& arguments, std::optional<AudioFileFormat> format = std::nullopt);

/// Writes `probeMidi` to the temporary directory and runs `render` on it, into a WAV file whatever
/// the extension of --out. Never returns.
[[noreturn]] void runProbe(const Arguments& arguments, std::string_view programPath);

/// The temporary directory: TMPDIR when set and not empty, else /tmp.
std::string temporaryDirectory();

/// A random (version 4) UUID in its canonical upper-case 36-character form.
std::string randomUuidString();

}  // namespace quillora
