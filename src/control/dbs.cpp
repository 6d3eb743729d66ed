// The stores of a Dbs record.
#include "control/dbs.h"

namespace vardek {

std::shared_ptr<RedisPool> Dbs::redisPool() const {
  return std::make_shared<RedisPool>(RedisUri, RedisLimits);
}

Error Dbs::connectMongo(const std::string& month, std::shared_ptr<MongoHandle>* mdb,
                        Collection* ll) const {
  // The dial fills a local handle and the outputs are set only once it succeeds; the collection is
  // taken before the move, which leaves handle null.
  std::shared_ptr<MongoHandle> handle;
  if (Error err = MongoHandle::dial(MongoUri, &handle, MongoDialLimitMs); !err.ok()) return err;
  *ll = handle->collection(chooseDatabase(Database, handle->addressDatabase()),
                           collectionName(month));
  *mdb = std::move(handle);
  return {};
}

}  // namespace vardek
