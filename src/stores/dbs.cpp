// The process-wide Dbs record and the two start-up steps that fill its handles.
#include "stores/dbs.h"

namespace vardek {

Dbs dbs;

void Dbs::poolRedis() {
  rdb = std::make_shared<RedisPool>(RedisUri, RedisLimits);
}

Error Dbs::connectMongo(const std::string& month) {
  std::shared_ptr<MongoHandle> handle;
  if (Error err = MongoHandle::dial(MongoUri, &handle, MongoDialLimitMs); !err.ok()) return err;
  mdb = std::move(handle);
  ll = mdb->collection(chooseDatabase(Database, mdb->addressDatabase()), collectionName(month));
  return {};
}

}  // namespace vardek
