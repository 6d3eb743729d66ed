// The Dbs record: the database endpoints the options fill and the time
// limits of the stores, and the one place the run's stores are made from
// them, so that every Redis pool a run or the check makes carries the
// configured limits. The run driver owns one; nothing of it is
// process-wide.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "stores/mongo.h"
#include "stores/redis.h"

namespace vardek {

struct Dbs {
  std::string MongoUri = "mongodb://127.0.0.1:27018";
  // Database of the current month's collection; empty means the address's.
  std::string Database = "lastlogin";
  std::string RedisUri = "127.0.0.1:6379";
  // The stores' time limits: a run's own, which the program never changes;
  // the test build of the program shortens them (control/main.cpp).
  RedisPoolSettings RedisLimits;
  int MongoDialLimitMs = mongo::kDialLimitMs;

  // A Redis pool for RedisUri with RedisLimits; dials nothing.
  std::shared_ptr<RedisPool> redisPool() const;
  // Opens the MongoDB handle within MongoDialLimitMs and the collection of
  // the month key in it. On failure returns the dial's error and leaves
  // *mdb and *ll as they were; what follows from it is the caller's to
  // decide.
  Error connectMongo(const std::string& month, std::shared_ptr<MongoHandle>* mdb,
                     Collection* ll) const;
};

}  // namespace vardek
