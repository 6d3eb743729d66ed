// The driver's URI of an accepted MongoDB address: the system's limits and
// pool size, the options in the driver's own syntax, and the credentials
// left out when the handle makes the PLAIN step itself.
#include <gtest/gtest.h>

#include <string>

#include "stores/mongo_address.h"
#include "stores/mongo_uri.h"

namespace vardek {
namespace {

TEST(MongoDriverUri, Rewrite) {
  struct Case {
    std::string address;
    std::string want;
    bool plain;
  };
  const std::string limits =
      "?connectTimeoutMS=10000&serverSelectionTimeoutMS=20000&socketTimeoutMS=30000"
      "&retryWrites=false&retryReads=false";
  const Case cases[] = {
      {"h", "mongodb://h:27017/" + limits + "&maxPoolSize=4096", false},
      {"bob:p%40ss@h1,h2:27019/mail?connect=direct&authSource=admin",
       "mongodb://bob:p%40ss@h1:27017,h2:27019/mail" + limits +
           "&directConnection=true&authSource=admin&maxPoolSize=4096",
       false},
      {"bob@h/my%20db", "mongodb://bob@h:27017/my%2520db" + limits + "&maxPoolSize=4096", false},
      {"h?connect=replicaSet&replicaSet=rs0",
       "mongodb://h:27017/" + limits + "&replicaSet=rs0&maxPoolSize=4096", false},
      {"h?authMechanism=GSSAPI&gssapiServiceName=my svc",
       "mongodb://h:27017/" + limits +
           "&authMechanism=GSSAPI&authMechanismProperties=SERVICE_NAME:my%20svc&maxPoolSize=4096",
       false},
      {"h?maxPoolSize=+7", "mongodb://h:27017/" + limits + "&maxPoolSize=7", false},
      {"h?maxPoolSize=0", "mongodb://h:27017/" + limits + "&maxPoolSize=4096", false},
      {"h?maxPoolSize=-1", "mongodb://h:27017/" + limits + "&maxPoolSize=4096", false},
      {"h?w=majority&journal=true",
       "mongodb://h:27017/" + limits + "&w=majority&journal=true&maxPoolSize=4096", false},
      // PLAIN is the handle's: no credentials, mechanism or source for the
      // driver, whatever the case of the mechanism.
      {"bob:pw@h/db?authMechanism=PLAIN&authSource=users&tls=true",
       "mongodb://h:27017/db" + limits + "&tls=true&maxPoolSize=4096", true},
      {"bob:pw@h?authmechanism=plain", "mongodb://h:27017/" + limits + "&maxPoolSize=4096", true},
      // Without credentials there is nothing for the handle to send.
      {"h?authMechanism=PLAIN",
       "mongodb://h:27017/" + limits + "&authMechanism=PLAIN&maxPoolSize=4096", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    MongoAddress a;
    ASSERT_TRUE(parseMongoAddress(c.address, &a).ok());
    EXPECT_EQ(mongo::handlePlainAuth(a), c.plain);
    EXPECT_EQ(mongo::driverUri(a, 20000, 30000), c.want);
  }
}

}  // namespace
}  // namespace vardek
