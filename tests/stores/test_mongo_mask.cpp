// Driver and server texts as the MongoDB handle shows them: the address as
// given and as rewritten for the driver, the password and the key file's
// password, as given or percent-encoded, never appear.
#include <gtest/gtest.h>

#include <string>

#include "stores/mongo_address.h"
#include "stores/mongo_mask.h"
#include "stores/mongo_uri.h"

namespace vardek {
namespace {

TEST(MongoMask, SecretsOfTheAddressInDriverTexts) {
  const std::string uri = "bob:s%2Fcr@t@h/db?tls=true&tlsCertificateKeyFilePassword=k%20p";
  MongoAddress a;
  ASSERT_TRUE(parseMongoAddress(uri, &a).ok());
  ASSERT_EQ(a.password, "s/cr@t");
  const std::string driverForm = mongo::driverUri(a, 1000, 1000);
  const mongo::Secrets secrets{uri, driverForm, a};
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"failed to parse " + uri,
       "failed to parse bob:xxxxx@h/db?tls=true&tlsCertificateKeyFilePassword=xxxxx"},
      {"bad uri " + driverForm + " here",
       "bad uri mongodb://bob:xxxxx@h:27017/db?connectTimeoutMS=10000&serverSelectionTimeoutMS=1000"
       "&socketTimeoutMS=1000&retryWrites=false&retryReads=false&tls=true"
       "&tlsCertificateKeyFilePassword=xxxxx&maxPoolSize=4096 here"},
      {"auth of bob with 's/cr@t' failed", "auth of bob with 'xxxxx' failed"},
      {"password s%2Fcr%40t refused", "password xxxxx refused"},
      // Option values are taken as written: the key file's password is "k%20p".
      {"cannot decrypt key with 'k%20p'", "cannot decrypt key with 'xxxxx'"},
      {"tlsCertificateKeyFilePassword=other;x", "tlsCertificateKeyFilePassword=xxxxx;x"},
      {"authentication of bob failed", "authentication of bob failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mongo::shown(c.text, secrets), c.want);
  }
}

TEST(MongoMask, DriverErrorWithoutMessage) {
  const std::string uri = "bob:pw@h";
  MongoAddress a;
  ASSERT_TRUE(parseMongoAddress(uri, &a).ok());
  const std::string driverForm = mongo::driverUri(a, 1000, 1000);
  bson_error_t e{};
  EXPECT_EQ(mongo::driverError(e, mongo::Secrets{uri, driverForm, a}).message(),
            "mongodb: unknown driver error");
  bson_set_error(&e, 1, 2, "no server at bob:pw@h:27017");
  EXPECT_EQ(mongo::driverError(e, mongo::Secrets{uri, driverForm, a}).message(),
            "no server at bob:xxxxx@h:27017");
}

}  // namespace
}  // namespace vardek
