#include "core/audio_change_observers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillora {
namespace {

/// A connection as a device system sees it, over the real observer list.
struct RecordingConnection {
    AudioChangeObservers observers;
    bool canListen = true;
    bool follows = true;
    int followCalls = 0;

    uint64_t addObserver(std::function<void(AudioSystemChange)> observer) {
        return canListen ? observers.add(std::move(observer), false) : 0;
    }
    void removeObserver(uint64_t token) { observers.remove(token); }
    bool followChanges() {
        ++followCalls;
        return follows;
    }
};

TEST(DeviceChangeListener, ANewListenerReplacesTheLastAndRemovalLeavesNone) {
    RecordingConnection connection;
    int asked = 0;
    const auto connectionOf = [&]() -> RecordingConnection& {
        ++asked;
        return connection;
    };
    DeviceChangeListener listener;
    // Nothing registered: removal never asks for the connection (it may be torn down).
    listener.remove(connectionOf);
    EXPECT_EQ(asked, 0);

    std::vector<int> heard;
    ASSERT_TRUE(listener.set(connectionOf, [&](AudioSystemChange) { heard.push_back(1); }));
    ASSERT_TRUE(listener.set(connectionOf, [&](AudioSystemChange) { heard.push_back(2); }));
    EXPECT_EQ(connection.followCalls, 2);
    connection.observers.notify(AudioSystemChange::devices, true);
    EXPECT_EQ(heard, std::vector<int>{2});

    listener.remove(connectionOf);
    connection.observers.notify(AudioSystemChange::devices, true);
    EXPECT_EQ(heard, std::vector<int>{2});
    const int askedAfterRemoval = asked;
    listener.remove(connectionOf);
    EXPECT_EQ(asked, askedAfterRemoval);
}

TEST(DeviceChangeListener, SaysWhetherChangesAreHeard) {
    RecordingConnection refusing;
    refusing.canListen = false;
    DeviceChangeListener listener;
    // No observer could be added: false, and nothing to connect for.
    EXPECT_FALSE(listener.set([&]() -> RecordingConnection& { return refusing; }, [](AudioSystemChange) {}));
    EXPECT_EQ(refusing.followCalls, 0);

    // Registered, but the connection does not follow device changes (a refused subscription): false,
    // and the listener still hears what the connection says.
    RecordingConnection unsubscribed;
    unsubscribed.follows = false;
    int heard = 0;
    EXPECT_FALSE(
        listener.set([&]() -> RecordingConnection& { return unsubscribed; }, [&](AudioSystemChange) { ++heard; }));
    unsubscribed.observers.notify(AudioSystemChange::serverBack, true);
    EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace quillora
