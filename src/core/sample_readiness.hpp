// Deciding from probe sweeps when a sample-streaming instrument is ready, and the time-out error.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/probe_notes.hpp"

namespace quillora {

/// Sweeps in which a probe note must sound before it counts as verified.
inline constexpr int64_t readinessRequiredStablePasses = 2;
/// Consecutive sweeps without progress after which the tracker may settle.
inline constexpr int64_t readinessConvergenceSweeps = 2;
/// Share of probe notes that must be verified before the tracker may settle.
inline constexpr double readinessMinVerifiedFraction = 0.9;
/// First word of the convergence log line.
inline constexpr std::string_view readinessConvergenceLogMarker = "QUILLORA_READINESS_CONVERGED";

/// Turns the sounded probe notes of each sweep into one decision. Ready when every note has sounded in
/// `requiredStablePasses` sweeps (not necessarily consecutive), or when `convergenceSweeps` sweeps in a
/// row brought no progress while at least `minVerifiedFraction` of the notes are verified; the rest are
/// then accepted as quiet. A plain value for the wait loop's thread.
class SampleReadiness {
public:
    struct Decision {
        enum class Kind { keepWaiting, ready };
        Kind kind = Kind::keepWaiting;
        /// For `ready`: the notes accepted without verification, in the order of `notes`.
        std::vector<MidiProbeNote> unverifiedProbes;

        static Decision keepWaiting() { return {}; }
        static Decision ready(std::vector<MidiProbeNote> unverified) { return {Kind::ready, std::move(unverified)}; }
        bool isReady() const noexcept { return kind == Kind::ready; }
        bool operator==(const Decision& other) const {
            return kind == other.kind && (kind == Kind::keepWaiting || unverifiedProbes == other.unverifiedProbes);
        }
    };

    /// Integers below 1 become 1; the fraction is clamped to 0...1 (NaN becomes 0).
    explicit SampleReadiness(std::vector<MidiProbeNote> notes,
                             int64_t requiredStablePasses = readinessRequiredStablePasses,
                             int64_t convergenceSweeps = readinessConvergenceSweeps,
                             double minVerifiedFraction = readinessMinVerifiedFraction);

    /// Once per sweep, with the probe notes that sounded in it; notes not in `notes` are ignored.
    Decision observe(const std::unordered_set<MidiProbeNote>& soundedProbes);
    int64_t verifiedCount() const noexcept { return static_cast<int64_t>(verified_.size()); }

    const std::vector<MidiProbeNote>& notes() const noexcept { return notes_; }
    int64_t requiredStablePasses() const noexcept { return requiredStablePasses_; }
    int64_t convergenceSweeps() const noexcept { return convergenceSweeps_; }
    double minVerifiedFraction() const noexcept { return minVerifiedFraction_; }

private:
    std::vector<MidiProbeNote> notes_;
    int64_t requiredStablePasses_;
    int64_t convergenceSweeps_;
    double minVerifiedFraction_;
    std::unordered_map<MidiProbeNote, int64_t> audiblePasses_;
    std::unordered_set<MidiProbeNote> verified_;
    int64_t zeroProgressSweeps_ = 0;
};

/// The standard-error line (without line end) written when readiness settled with unverified notes:
/// QUILLORA_READINESS_CONVERGED plugin="NAME" verified=V/T unverifiedPairs=[p/v,...] quiet-by-design: ...
/// The name is inserted unescaped.
std::string readinessConvergenceLogLine(std::string_view pluginName, int64_t totalProbes,
                                        std::span<const MidiProbeNote> unverifiedProbes);

/// The instrument never sounded all its probe notes within the readiness time-out. Its text is
/// `message()`: "NAME never produced sound within N seconds (verified V of T pitch/velocity pairs)".
class ReadinessTimeoutError : public std::exception {
public:
    ReadinessTimeoutError(std::string pluginName, double windowSeconds, int64_t verifiedProbes, int64_t totalProbes);

    const std::string& pluginName() const noexcept { return pluginName_; }
    double windowSeconds() const noexcept { return windowSeconds_; }
    int64_t verifiedProbes() const noexcept { return verifiedProbes_; }
    int64_t totalProbes() const noexcept { return totalProbes_; }

    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const ReadinessTimeoutError& other) const noexcept {
        return pluginName_ == other.pluginName_ && windowSeconds_ == other.windowSeconds_ &&
               verifiedProbes_ == other.verifiedProbes_ && totalProbes_ == other.totalProbes_;
    }

private:
    std::string pluginName_;
    double windowSeconds_;
    int64_t verifiedProbes_;
    int64_t totalProbes_;
    std::string message_;
};

}  // namespace quillora
