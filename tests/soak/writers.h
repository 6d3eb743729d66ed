// The soak's writers: threads that log users in the way a mail platform's
// servers do, straight to Redis (not through the copies' proxies): the entry
// pushed onto the user's list (LPUSH for a third of the users, RPUSH for the
// rest, whose lists begin with a head element), then SADD llindex, both in
// one write. Most logins are one entry; some are the same login several
// times in one second from one address (a client opening several
// connections); a few users get a long run of entries at once, so that their
// lists span several pages.
//
// Every write goes out under the gate held shared; the injector holds it
// alone while it kills and restarts Redis, so no write is in doubt: one that
// fails was not applied and is sent again. Each write is in the ledger once
// Redis has answered it.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ledger.h"

namespace vardek::soak {

struct WriterSettings {
  std::string redisAddress;     // host:port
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
  void login(redisContext** conn, std::mt19937_64& rng, int user);
  bool send(redisContext** conn, const std::vector<std::vector<std::string>>& cmds);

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
