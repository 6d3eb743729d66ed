#include "writers.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "schedule.h"

namespace vardek::soak {

namespace {

constexpr const char* kProtocols[] = {"imap", "pop3", "smtp", "imaps"};

// The address of login number n: unique for 2^32 logins.
std::string address(uint64_t n) {
  return fmt::format("{}.{}.{}.{}", 10 + ((n >> 24) & 0xff), (n >> 16) & 0xff, (n >> 8) & 0xff,
                     n & 0xff);
}

}  // namespace

std::string userName(int index) {
  return fmt::format("u{}@soak.test", index);
}

Writers::Writers(const WriterSettings& settings, Ledger& ledger, std::shared_mutex& gate)
    : settings_(settings), ledger_(ledger), gate_(gate) {}

Writers::~Writers() {
  stop();
}

void Writers::start() {
  for (int i = 0; i < settings_.threads; ++i) threads_.emplace_back([this, i] { loop(i); });
}

void Writers::stop() {
  stopping_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

bool Writers::send(std::unique_ptr<RedisView>* conn, std::vector<std::vector<std::string>> cmds) {
  while (!stopping_.load()) {
    {
      std::shared_lock<std::shared_mutex> lock(gate_);
      try {
        if (*conn == nullptr) *conn = settings_.connect();
        const size_t applied = *conn == nullptr ? 0 : (*conn)->apply(cmds);
        if (applied == cmds.size()) return true;
        cmds.erase(cmds.begin(), cmds.begin() + static_cast<ptrdiff_t>(applied));
      } catch (const std::exception&) {
        // A cluster node that could not be asked: dialled again below.
      }
      // Not applied: the gate kept Redis up for the whole write, so a failed
      // write met a Redis that had just come back on a dead connection, or
      // a master that had just stepped down.
      conn->reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Writers::login(std::unique_ptr<RedisView>* conn, std::mt19937_64& rng, int user) {
  const uint64_t draw = rng() % 1000;
  // One login in a hundred is a long run of entries for one of the first
  // twentieth of the users, so that their lists grow past a page.
  const bool longRun = draw < 10;
  if (longRun) user %= settings_.users / 20 + 1;
  const std::string name = userName(user);
  const bool left = user % 3 == 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const char* protocol = kProtocols[rng() % 4];
  const int64_t distinct = longRun ? 1200 + static_cast<int64_t>(rng() % 1400) : 1;
  // One in seven: the same login two to four times in one second.
  const int64_t copies = draw >= 10 && draw < 160 ? 2 + static_cast<int64_t>(rng() % 3) : 1;

  std::vector<std::string> push{left ? "LPUSH" : "RPUSH", name};
  std::vector<std::pair<std::string, int64_t>> texts;
  for (int64_t i = 0; i < distinct; ++i) {
    const std::string text = fmt::format("{}:{}:{}", protocol, now, address(next_++));
    for (int64_t k = 0; k < copies; ++k) push.push_back(text);
    texts.emplace_back(text, copies);
  }
  std::vector<std::vector<std::string>> cmds;
  // A right-pushed list begins with a head of its own, which the script
  // puts into a list that is not there yet.
  if (!left)
    cmds.push_back({"EVAL",
                    "if redis.call('exists', KEYS[1]) == 0 then "
                    "redis.call('rpush', KEYS[1], 'head') end return 0",
                    "1", name});
  cmds.push_back(std::move(push));
  cmds.push_back({"SADD", "llindex", name});
  if (!send(conn, std::move(cmds))) return;
  for (const auto& [text, n] : texts) ledger_.add(name, text, n);
  ++logins_;
}

void Writers::loop(int index) {
  std::mt19937_64 rng = stream(settings_.seed, 1000 + static_cast<uint64_t>(index));
  const auto gap = std::chrono::duration<double>(settings_.threads / settings_.loginsPerSecond);
  auto due = std::chrono::steady_clock::now();
  std::unique_ptr<RedisView> conn;
  while (!stopping_.load()) {
    login(&conn, rng, static_cast<int>(rng() % static_cast<uint64_t>(settings_.users)));
    due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
    std::this_thread::sleep_until(due);
  }
}

}  // namespace vardek::soak
