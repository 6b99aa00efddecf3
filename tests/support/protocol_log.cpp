#include "protocol_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace quillora::testing {

namespace {

std::string currentTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "(outside a test)";
    return std::string(info->test_suite_name()) + "." + info->name();
}

/// The kind of each value with the keys of each object, and the values of the keys that tell one
/// message from another: two texts of one shape differ only in their numbers and texts.
void appendShape(const nlohmann::json& value, std::string& shape) {
    if (value.is_object()) {
        shape += '{';
        for (const auto& [key, member] : value.items()) {
            shape += key;
            if (key == "event" || key == "command" || key == "ok" || key == "mode") {
                shape += '=' + member.dump();
            } else {
                shape += ':';
                appendShape(member, shape);
            }
            shape += ',';
        }
        shape += '}';
    } else if (value.is_array()) {
        shape += '[' + std::to_string(value.size());
        for (const auto& element : value) appendShape(element, shape);
        shape += ']';
    } else {
        shape += value.type_name();
    }
}

/// Whether to record a text: each of the first `fullRecords` of a test in full, after them only
/// texts of a shape the test has not shown before, so that a test writing a million lines records
/// every kind of message it saw without a million records. Text that is not JSON is always kept.
bool worthRecording(std::string_view kind, const std::string& test, std::string_view text) {
    constexpr size_t fullRecords = 2000;
    static std::map<std::string, size_t> counts;
    static std::map<std::string, std::set<std::string>> shapes;
    const std::string key = test + '\n' + std::string(kind);
    if (++counts[key] <= fullRecords) return true;
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return true;
    std::string shape;
    appendShape(value, shape);
    return shapes[key].insert(shape).second;
}

void record(std::string_view kind, std::string_view text) {
    static std::mutex mutex;
    static int descriptor = -1;
    const std::string test = currentTestName();
    {
        std::lock_guard guard(mutex);
        if (!worthRecording(kind, test, text)) return;
    }
    nlohmann::json record = {{"kind", kind}, {"test", test}, {"text", text}};
    std::string line;
    try {
        line = record.dump();
    } catch (const nlohmann::json::type_error&) {
        // The text is not UTF-8: kept with U+FFFD in place of the invalid bytes, and flagged, since
        // the host promises UTF-8 frames.
        record["invalidUtf8"] = true;
        line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    line.push_back('\n');
    std::lock_guard guard(mutex);
    if (descriptor < 0) {
        const std::filesystem::path directory = QUILLORA_PROTOCOL_LOG_DIR;
        std::error_code ignored;
        std::filesystem::create_directories(directory, ignored);
        const auto path = directory / (std::to_string(::getpid()) + ".jsonl");
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (descriptor < 0) return;
    }
    // One write per record: O_APPEND keeps records of concurrent writers whole.
    const ssize_t written = ::write(descriptor, line.data(), line.size());
    (void)written;
}

}  // namespace

void recordFrame(std::string_view payload) { record("frame", payload); }

void recordCommandLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) record("command", line);
}

void CommandLineRecorder::add(std::string_view text, bool checked) {
    for (;;) {
        const size_t newline = text.find('\n');
        const std::string_view part = text.substr(0, newline);
        if (!checked) pendingUnchecked_ = true;
        // A line marked unchecked is not kept: a test may send megabytes of it.
        if (!pendingUnchecked_) pending_.append(part);
        if (newline == std::string_view::npos) return;
        if (!pendingUnchecked_) recordCommandLine(pending_);
        pending_.clear();
        pendingUnchecked_ = false;
        text.remove_prefix(newline + 1);
    }
}

void CommandLineRecorder::finish() {
    if (!pendingUnchecked_) recordCommandLine(pending_);
    pending_.clear();
    pendingUnchecked_ = false;
}

}  // namespace quillora::testing
