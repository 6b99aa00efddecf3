// Device-list order, name normalisation and name resolution over in-memory device lists.
#include "core/output_devices.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillora {
namespace {

AudioOutputDevice device(uint32_t id, std::string uid, std::string name, bool isDefault = false) {
    return {id, std::move(uid), std::move(name), isDefault};
}

std::vector<std::string> names(const std::vector<AudioOutputDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& d : devices) result.push_back(d.name);
    return result;
}

TEST(NormalizeDeviceName, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MacBook Pro Speakers (Built-in)", "macbook pro speakers"},
        {"Speakers(Built-in)", "speakers"},
        {"  Speakers  (Built-in) \n", "speakers"},
        {"Speakers (built-in)", "speakers (built-in)"},  // the suffix is matched case-sensitively
        {"(Built-in) Speakers", "(built-in) speakers"},  // only at the end
        {"Speakers (Built-in) (Built-in)", "speakers (built-in)"},
        {"\t Headphones\n", "headphones"},
        {"\xC2\xA0Kopfh\xC3\x96rer\xE3\x80\x80", "kopfh\xC3\xB6rer"},  // no-break and ideographic spaces, Ö
        {"\xCE\xA3\xCE\x97\xCE\x9C", "\xCF\x83\xCE\xB7\xCE\xBC"},      // Greek capitals
        {"(Built-in)", ""},
        {"", ""},
        {"Bad \xFF\xFE Bytes", "bad \xFF\xFE bytes"},  // invalid UTF-8 kept byte for byte
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalizeDeviceName(input), expected) << input;
}

TEST(IsBlankDeviceName, OnlyHorizontalSpaceIsBlank) {
    for (const char* blank : {"", "   ", "\t", " \xC2\xA0 ", "\xE2\x80\x83"}) EXPECT_TRUE(isBlankDeviceName(blank));
    for (const char* notBlank : {"\n", " \r ", " x ", "\xFF"}) EXPECT_FALSE(isBlankDeviceName(notBlank));
}

TEST(SortOutputDevices, DefaultFirstThenCaseInsensitiveByNameStable) {
    std::vector<AudioOutputDevice> devices = {
        device(1, "a", "speakers"),     device(2, "b", "Headphones"), device(3, "c", "Zeta", true),
        device(4, "d", "Aggregate"),    device(5, "e", "HEADPHONES"), device(6, "f", "\xC3\x84rger"),  // Ärger
        device(7, "g", "\xC3\xA4rger"),
    };
    sortOutputDevices(devices, std::locale::classic());
    // Case does not order; names equal after folding keep the enumeration order.
    EXPECT_EQ(names(devices), (std::vector<std::string>{"Zeta", "Aggregate", "Headphones", "HEADPHONES", "speakers",
                                                        "\xC3\x84rger", "\xC3\xA4rger"}));
    EXPECT_TRUE(devices.front().isDefault);
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.isDefault; }), 1);
}

const std::vector<AudioOutputDevice> sortedList = {
    device(10, "null.default", "Office", true),
    device(11, "alsa.speakers", "MacBook Pro Speakers (Built-in)"),
    device(12, "Speakers", "Other"),  // a uid that equals another device's name
    device(13, "alsa.usb", "Speakers"),
};

TEST(MatchOutputDevice, Passes) {
    const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
        {"Office", 10},
        {"alsa.speakers", 11},                  // by uid
        {"MacBook Pro Speakers", 11},           // normalised pass
        {"macbook pro speakers ", 11},          // lower case, trailing space
        {"Speakers", 12},                       // uid of an earlier device beats the name of a later one
        {"speakers", 13},                       // normalised pass over names only
        {"alsa.SPEAKERS", std::nullopt},        // uids take no part in the normalised pass
        {"Speakers (built-in)", std::nullopt},  // lower-case suffix is not stripped
        {"Nothing", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(matchOutputDevice(sortedList, name), expected) << name;
    EXPECT_EQ(matchOutputDevice({}, "Office"), std::nullopt);
}

TEST(ResolveOutputDeviceID, BlankNamesTakeTheDefaultWithoutEnumerating) {
    int enumerations = 0;
    int defaultLookups = 0;
    const auto enumerate = [&] {
        ++enumerations;
        return sortedList;
    };
    const auto defaultID = [&] {
        ++defaultLookups;
        return uint32_t{10};
    };
    for (const std::optional<std::string>& name :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"   "}}) {
        EXPECT_EQ(resolveOutputDeviceID(name, enumerate, defaultID), 10u);
    }
    EXPECT_EQ(enumerations, 0);
    EXPECT_EQ(defaultLookups, 3);

    EXPECT_EQ(resolveOutputDeviceID("alsa.usb", enumerate, defaultID), 13u);
    EXPECT_EQ(defaultLookups, 3);
    EXPECT_EQ(resolveOutputDeviceID("Nowhere", enumerate, defaultID), 10u);  // unmatched: default, no error
    EXPECT_EQ(resolveOutputDeviceID("\n", enumerate, defaultID), 10u);       // a line end is not blank: enumerates
    EXPECT_EQ(enumerations, 3);
    EXPECT_EQ(defaultLookups, 5);
}

TEST(ResolveOutputDeviceID, EnumerationFailurePropagates) {
    const auto failing = []() -> std::vector<AudioOutputDevice> { throw std::runtime_error("enumeration failed"); };
    EXPECT_THROW(resolveOutputDeviceID("Office", failing, [] { return uint32_t{1}; }), std::runtime_error);
}

}  // namespace
}  // namespace quillora
