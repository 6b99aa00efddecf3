// lilv and serd print their parse warnings straight to standard error, several lines for one
// problem. This keeps standard error to one line per diagnostic.
#pragma once

#include <string>

namespace quillora {

/// While it exists, file descriptor 2 points at a private temporary file; when it ends, fd 2 is
/// restored and whatever was written in between is written back as one line:
/// "LV2 <subject>: <line>; <line>; ...". Nothing is written when nothing was printed. When the
/// redirection cannot be set up, output passes through unchanged.
/// Control thread or the instantiation thread, never two at once (lilv's world is single-threaded
/// too); a line another thread writes to standard error meanwhile lands in the same line.
class LilvDiagnosticCapture {
public:
    explicit LilvDiagnosticCapture(std::string subject) noexcept;
    ~LilvDiagnosticCapture();
    LilvDiagnosticCapture(const LilvDiagnosticCapture&) = delete;
    LilvDiagnosticCapture& operator=(const LilvDiagnosticCapture&) = delete;

    /// Whether anything was written to standard error since the capture began (false when the
    /// redirection could not be set up).
    bool capturedAnything() const noexcept;

    /// Folds captured text into the single line written for `subject` (empty for no text).
    /// Pure; any thread.
    static std::string foldedLine(const std::string& subject, const std::string& captured);

private:
    std::string subject_;
    int savedStandardError_ = -1;
    int capture_ = -1;
};

}  // namespace quillora
