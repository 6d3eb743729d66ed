// The unbuffered channel: a send returns only once a receiver has the value,
// values go through exactly once, and close() frees every waiter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/channel.h"

namespace vardek {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendWaitsForTheReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.send(7);
    sent = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sent.load()) << "send returned with nobody receiving";
  std::optional<int> v = ch.recv();
  sender.join();
  EXPECT_TRUE(sent.load());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 7);
}

TEST(Channel, RecvWaitsForTheSender) {
  Channel<std::string> ch;
  std::atomic<bool> got{false};
  std::optional<std::string> v;
  std::thread receiver([&] {
    v = ch.recv();
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  ch.send("bob");
  receiver.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "bob");
}

// A second value is not accepted before the first has been taken: a sender
// stays at most one value ahead of its receiver.
TEST(Channel, OneValueAtATime) {
  Channel<int> ch;
  std::atomic<int> sends{0};
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) {
      ch.send(i);
      ++sends;
    }
  });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sends.load(), i);
    std::optional<int> v = ch.recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
  sender.join();
  EXPECT_EQ(sends.load(), 3);
}

TEST(Channel, ManySendersAndReceiversEachValueOnce) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  Channel<int> ch;
  std::vector<std::vector<int>> got(kSenders);
  std::vector<std::thread> receivers;
  for (int r = 0; r < kSenders; ++r) {
    receivers.emplace_back([&ch, &got, r] {
      while (std::optional<int> v = ch.recv()) got[static_cast<size_t>(r)].push_back(*v);
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&ch, s] {
      for (int i = 0; i < kPerSender; ++i) ch.send(s * kPerSender + i);
    });
  }
  for (auto& t : senders) t.join();
  ch.close();
  for (auto& t : receivers) t.join();

  std::vector<int> all;
  for (const auto& g : got) {
    // Values of one sender reach any one receiver in the order sent.
    std::vector<int> last(kSenders, -1);
    for (int v : g) {
      EXPECT_GT(v, last[static_cast<size_t>(v / kPerSender)]);
      last[static_cast<size_t>(v / kPerSender)] = v;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kSenders * kPerSender));
  for (int i = 0; i < kSenders * kPerSender; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], i);
}

TEST(Channel, CloseFreesWaitersAndEndsTheChannel) {
  Channel<int> recvSide;
  std::optional<int> v = 1;
  std::thread receiver([&] { v = recvSide.recv(); });
  Channel<int> sendSide;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    sendSide.send(5);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  recvSide.close();
  sendSide.close();
  receiver.join();
  sender.join();
  EXPECT_FALSE(v.has_value());
  EXPECT_TRUE(sent.load());
  // The value of the interrupted send was never delivered.
  EXPECT_FALSE(sendSide.recv().has_value());
  // After close a send returns at once.
  recvSide.send(9);
  EXPECT_FALSE(recvSide.recv().has_value());
}

// A value handed to a receiver that was already waiting is that receiver's,
// even when the channel is closed before its thread has run.
TEST(Channel, ValueHandedToAWaitingReceiverSurvivesClose) {
  Channel<int> ch;
  std::optional<int> v;
  std::thread receiver([&] { v = ch.recv(); });
  std::this_thread::sleep_for(50ms);
  ch.send(3);
  ch.close();
  receiver.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 3);
  EXPECT_FALSE(ch.recv().has_value());
}

// tryRecv takes a value its sender placed and nobody was handed, and lets
// that sender go on; it never waits, and never takes a value already handed
// to a waiting receiver.
TEST(Channel, TryRecvTakesOnlyAPlacedValueNobodyWasHanded) {
  Channel<int> ch;
  EXPECT_FALSE(ch.tryRecv().has_value()) << "nothing was sent";

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.send(5);
    sent = true;
  });
  std::optional<int> v;
  while (!(v = ch.tryRecv())) std::this_thread::sleep_for(1ms);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(*v, 5);
  EXPECT_FALSE(ch.tryRecv().has_value()) << "taken twice";

  std::optional<int> got;
  std::thread receiver([&] { got = ch.recv(); });
  std::this_thread::sleep_for(50ms);
  ch.send(6);
  EXPECT_FALSE(ch.tryRecv().has_value()) << "taken from a waiting receiver";
  receiver.join();
  EXPECT_EQ(got, std::optional<int>(6));
}

TEST(Channel, CarriesMoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch;
  std::thread sender([&] { ch.send(std::make_unique<int>(42)); });
  std::optional<std::unique_ptr<int>> v = ch.recv();
  sender.join();
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(*v, nullptr);
  EXPECT_EQ(**v, 42);
}

}  // namespace
}  // namespace vardek
