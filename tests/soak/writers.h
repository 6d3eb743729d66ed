// The soak's writers: threads that log users in the way a mail platform's
// servers do, straight to Redis (not through the copies' proxies), each
// through a view of its own (redis_side.h; on a cluster the list to its
// slot's node, llindex to its own): the entry
// pushed onto the user's list (LPUSH for a third of the users, RPUSH for the
// rest, whose lists begin with a head element), then SADD llindex, both in
// one write. Most logins are one entry; some are the same login several
// times in one second from one address (a client opening several
// connections); a few users get a long run of entries at once, so that their
// lists span several pages.
//
// Every write goes out under the gate held shared; the injector holds it
// alone while it kills and restarts Redis or fails its master over, so no
// write is in doubt: the commands of a login that failed were not applied
// and are sent again, from the first that failed. Each write is in the
// ledger once Redis has answered it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger.h"
#include "redis_side.h"

namespace vardek::soak {

struct WriterSettings {
  // A view of the Redis for one writer; null when none can be had now.
  std::function<std::unique_ptr<RedisView>()> connect;
  int users = 300;              // users u0@soak.test and on
  double loginsPerSecond = 60;  // all writers together
  int threads = 2;
  uint64_t seed = 1;
};

class Writers {
 public:
  Writers(const WriterSettings& settings, Ledger& ledger, std::shared_mutex& gate);
  ~Writers();
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;

  void start();
  void stop();  // returns once every thread has ended
  int64_t logins() const { return logins_.load(); }

 private:
  void loop(int index);
  // One login of user, its texts and copies drawn from rng.
  void login(std::unique_ptr<RedisView>* conn, std::mt19937_64& rng, int user);
  bool send(std::unique_ptr<RedisView>* conn, std::vector<std::vector<std::string>> cmds);

  WriterSettings settings_;
  Ledger& ledger_;
  std::shared_mutex& gate_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_{0};  // the number in the next login's address
  std::atomic<int64_t> logins_{0};
  std::vector<std::thread> threads_;
};

std::string userName(int index);

}  // namespace vardek::soak
