// The Dbs record: the database endpoints the options fill, and the handles
// that start-up makes from them. One process-wide instance, dbs, read by the
// control layer only and written on the main thread before the workers
// start; the run driver hands the handles to the run's context
// (pipeline/context.h), where the workers find them.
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
  std::shared_ptr<RedisPool> rdb;
  std::shared_ptr<MongoHandle> mdb;
  Collection ll;

  // Creates the Redis pool for RedisUri with RedisLimits; dials nothing.
  void poolRedis();
  // Opens the MongoDB handle within MongoDialLimitMs and prepares ll for
  // the month key. On failure returns the dial's error and leaves mdb and ll
  // as they were; what follows from it is the caller's to decide.
  Error connectMongo(const std::string& month);
};

extern Dbs dbs;

}  // namespace vardek
