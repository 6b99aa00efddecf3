// A record of the protocol as the tests saw it: every frame the host wrote and every command line a
// test wrote to it, appended to a file of this process in the build's protocol log directory. The
// `protocol_schema` test validates the records against doc/protocol.schema.json once the tests that
// talk to the host have run, so the schema and the executable cannot drift apart.
#pragma once

#include <string>
#include <string_view>

namespace quillora::testing {

/// Records `payload`, the JSON text of one framed line (after the `QUILLORA_JSON ` prefix).
/// The first 2000 frames and command lines of a test are recorded in full, later ones when their
/// shape (keys, kinds of values, event or command word) is new to the test. Any thread.
void recordFrame(std::string_view payload);

/// Records one command line a test wrote to `serve`, without its line feed. Empty lines are not
/// recorded (the host ignores them). Any thread.
void recordCommandLine(std::string_view line);

/// Cuts what a test writes to `serve` into lines and records each complete line as a command,
/// except the lines a test marks as deliberately malformed (any part written unchecked).
class CommandLineRecorder {
public:
    void add(std::string_view text, bool checked);
    /// The input ends: a last line without a line feed is still a command.
    void finish();

private:
    std::string pending_;
    bool pendingUnchecked_ = false;
};

}  // namespace quillora::testing
