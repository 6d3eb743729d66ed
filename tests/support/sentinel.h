// A Redis master with its replicas and the sentinels that watch them, for
// the tests of the sentinel address: every server a child of the test
// program (as the other fixtures' are), the sentinels started as
// "redis-server <conf> --sentinel" with a sentinel.conf written into the
// group's temporary folder, on ports of freePort(). The sentinels declare
// the master down after a second of silence and give a failover a few
// seconds, so a failover in a test takes seconds rather than minutes.
//
// The constructor returns once the group has settled: every replica in
// sync, every sentinel naming the master and knowing every replica and
// every other sentinel. A group that does not settle fails the test
// (failSetup). Used from a test's own thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/servers.h"

namespace vardek::test {

struct SentinelSetup {
  int replicas = 2;
  int sentinels = 3;
  // The data servers' password (requirepass and masterauth); the sentinels
  // know it as the master's auth-pass.
  std::string password;
  // The password each sentinel asks of its clients (requirepass), by index;
  // a missing or empty one asks none. The sentinels give the first one to
  // each other.
  std::vector<std::string> sentinelPasswords;
  // The sentinels watch the first replica as the master: a group whose
  // sentinels name a server that is not a master. Needs a replica.
  bool watchReplica = false;
  // More redis-server arguments for every data server (an AOF...).
  std::vector<std::string> extra = {};
};

class SentinelGroup {
 public:
  // The master's name that the sentinels watch.
  static constexpr const char* kName = "vardek-master";

  explicit SentinelGroup(SentinelSetup setup = {});
  ~SentinelGroup();
  SentinelGroup(const SentinelGroup&) = delete;
  SentinelGroup& operator=(const SentinelGroup&) = delete;

  int sentinelPort(int i) const { return sentinels_.at(i).port; }
  // "127.0.0.1:<port>,..." of the sentinels by index, in the order given;
  // all in index order when none is given.
  std::string sentinelList(const std::vector<int>& order = {}) const;
  // "redis-sentinel://<credentials><sentinelList(order)>?master=<kName>";
  // credentials as written in the address ("" or "[user]:password@").
  std::string address(const std::string& credentials = "",
                      const std::vector<int>& order = {}) const;

  // The data server of host:port; fails the test when it is none of them.
  RedisServer& server(const std::string& hostPort);
  // host:port of the master that every live sentinel names; "" while they
  // disagree or cannot be asked.
  std::string master() const;
  // The data servers other than the master now.
  std::vector<std::string> replicas() const;

  // SENTINEL FAILOVER, asked of the first live sentinel, then waits until
  // every live sentinel names another master and that one answers ROLE
  // master; gives its host:port. Fails the test when that does not happen
  // within the limit.
  std::string failover();
  // Waits until every live sentinel names a master other than old that
  // answers ROLE master (a failover the test caused otherwise); gives it.
  std::string awaitNewMaster(const std::string& old);

  void stopSentinel(int i);
  void startSentinel(int i);

 private:
  struct Sentinel {
    int port = 0;
    int pid = -1;
    std::string conf, log;
  };

  void writeConf(int i) const;
  void awaitSettled() const;
  bool sentinelSettled(int i) const;
  std::string sentinelPassword(int i) const;
  // The data server the sentinels were told to watch.
  const RedisServer& watched() const { return *servers_[setup_.watchReplica ? 1 : 0]; }

  SentinelSetup setup_;
  std::string dir_;
  std::vector<std::unique_ptr<RedisServer>> servers_;  // the first is the first master
  std::vector<Sentinel> sentinels_;
};

}  // namespace vardek::test
