/*
 * Decides over repeated probe sweeps when an instrument's samples count as loaded. Each `observe`
 * call adds one sweep to counts kept in the object, and the wait ends when every note is verified
 * or when progress has dried up with enough of them verified. The second ending hands back the
 * unverified notes, the kind of list the log line prints. No clock is read here, so a time limit
 * has to come from the caller.
 */
#include "core/sample_readiness.hpp"

#include <charconv>
#include <cmath>

#include "core/number_text.hpp"

namespace quillora {

namespace {

// With zero convergence sweeps, a sweep that made progress could already end the wait.
int64_t atLeastOne(int64_t value) noexcept {
    return value < 1 ? 1 : value;
}

double fractionInRange(double fraction) noexcept {
    if (!(fraction > 0)) return 0;  // negative or NaN
    return fraction > 1 ? 1 : fraction;
}

}  // namespace

SampleReadiness::SampleReadiness(std::vector<MidiProbeNote> notes, int64_t requiredStablePasses,
                                 int64_t convergenceSweeps, double minVerifiedFraction)
    : notes_(std::move(notes)),
      requiredStablePasses_(atLeastOne(requiredStablePasses)),
      convergenceSweeps_(atLeastOne(convergenceSweeps)),
      minVerifiedFraction_(fractionInRange(minVerifiedFraction)) {}

SampleReadiness::Decision SampleReadiness::observe(const std::unordered_set<MidiProbeNote>& soundedProbes) {
    bool progressed = false;
    for (const MidiProbeNote& note : notes_) {
        // Verified notes are skipped, so their sounding again is not progress and cannot hold off
        // convergence.
        if (verified_.contains(note) || !soundedProbes.contains(note)) continue;
        // A silent sweep leaves the count alone: the sweeps a note sounds in need not be consecutive.
        const int64_t passes = ++audiblePasses_[note];
        progressed = true;
        if (passes >= requiredStablePasses_) verified_.insert(note);
    }
    // An empty note list is ready at once. The size comparison relies on `notes_` having no
    // duplicates, since a repeated note is verified only once.
    if (verified_.size() == notes_.size()) return Decision::ready({});

    // One newly counted pass restarts the run: with a limit of 3, silent, silent, progress, silent
    // leaves it at 1.
    zeroProgressSweeps_ = progressed ? 0 : zeroProgressSweeps_ + 1;
    if (zeroProgressSweeps_ < convergenceSweeps_) return Decision::keepWaiting();
    // For 100 notes and a fraction of 0.9, 89 verified keeps waiting and 90 is enough. A fraction
    // of 0 accepts even none.
    if (static_cast<double>(verified_.size()) < static_cast<double>(notes_.size()) * minVerifiedFraction_) {
        return Decision::keepWaiting();
    }
    std::vector<MidiProbeNote> unverified;
    for (const MidiProbeNote& note : notes_) {
        if (!verified_.contains(note)) unverified.push_back(note);
    }
    return Decision::ready(std::move(unverified));
}

std::string readinessConvergenceLogLine(std::string_view pluginName, int64_t totalProbes,
                                        std::span<const MidiProbeNote> unverifiedProbes) {
    std::string line(readinessConvergenceLogMarker);
    line += " plugin=\"";
    line += pluginName;
    line += "\" verified=";
    // The size is made signed before subtracting; 10 probes with 2 unverified print as 8/10.
    line += std::to_string(totalProbes - static_cast<int64_t>(unverifiedProbes.size()));
    line += '/';
    line += std::to_string(totalProbes);
    line += " unverifiedPairs=[";
    for (size_t index = 0; index < unverifiedProbes.size(); ++index) {
        if (index > 0) line += ',';
        line += std::to_string(unverifiedProbes[index].pitch);
        line += '/';
        line += std::to_string(unverifiedProbes[index].velocity);
    }
    line += "] quiet-by-design: inaudible in probe -> inaudible in render";
    return line;
}

// The message reads the members, as the name parameter has been moved from by then; they must
// therefore be declared before `message_`.
ReadinessTimeoutError::ReadinessTimeoutError(std::string pluginName, double windowSeconds, int64_t verifiedProbes,
                                             int64_t totalProbes)
    : pluginName_(std::move(pluginName)),
      windowSeconds_(windowSeconds),
      verifiedProbes_(verifiedProbes),
      totalProbes_(totalProbes),
      message_(pluginName_ + " never produced sound within " + wholeSeconds(windowSeconds_) + " seconds (verified " +
               std::to_string(verifiedProbes_) + " of " + std::to_string(totalProbes_) + " pitch/velocity pairs)") {}

}  // namespace quillora
