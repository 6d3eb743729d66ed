// The process-wide Dbs record and the two start-up steps that fill its handles.
#include "stores/dbs.h"

#include <cstdlib>

#include "base/logger.h"

namespace vardek {

Dbs dbs;

void Dbs::poolRedis() {
  rdb = std::make_shared<RedisPool>(RedisUri);
}

void Dbs::connectMongo(const std::string& month) {
  std::shared_ptr<MongoHandle> handle;
  if (Error err = MongoHandle::dial(MongoUri, &handle)) {
    const std::string line = spaced("Mongodb connect Error: ", err.message());
    logLine(line);
    writeErr(line);
    // No clean-up of any kind runs: the PID file stays behind on purpose.
    std::_Exit(253);
  }
  mdb = std::move(handle);
  ll = mdb->collection(chooseDatabase(Database, mdb->addressDatabase()), collectionName(month));
}

}  // namespace vardek
