/*
 * Runs the openssl command once for each step of the constructor, with the files in dir_ handed
 * from one step to the next. The order matters: the CA comes first because the later signings read
 * its key, each request precedes its signing, and the joined client files come last.
 */
#include "support/certificates.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/server_process.h"

namespace vardek::test {

// Splits args at whitespace with no shell or quoting, so paths, subjects and the password must
// hold no spaces.
void Certificates::openssl(const std::string& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  std::istringstream words(args);
  for (std::string w; words >> w;) argv.push_back(w);
  const std::string log = dir_ + "/openssl.log";
  if (runToEnd(argv, log) != 0) failSetup("openssl " + args + " failed:\n" + fileTail(log));
}

namespace {

void concatenate(const std::vector<std::string>& parts, const std::string& to) {
  std::ofstream out(to, std::ios::binary);
  for (const std::string& p : parts) out << std::ifstream(p, std::ios::binary).rdbuf();
}

}  // namespace

Certificates::Certificates() {
  dir_ = makeServerDir("vardek-certs");
  const std::string d = dir_ + "/";
  const std::string rsa = "-newkey rsa:2048 -nodes";
  openssl("req -x509 " + rsa + " -keyout " + d + "ca.key -out " + ca() +
          " -days 2 -subj /CN=vardek-test-ca");
  openssl("req -x509 " + rsa + " -keyout " + d + "other-ca.key -out " + otherCa() +
          " -days 2 -subj /CN=vardek-other-ca");
  { std::ofstream(d + "server.ext") << "subjectAltName=DNS:localhost\n"; }
  openssl("req " + rsa + " -keyout " + serverKey() + " -out " + d +
          "server.csr -subj /CN=localhost");
  // The host name comes from server.ext; the request itself holds just a subject.
  openssl("x509 -req -in " + d + "server.csr -CA " + ca() + " -CAkey " + d +
          "ca.key -CAcreateserial -out " + serverCert() + " -days 2 -extfile " + d + "server.ext");
  // Signs the same request again, so serverKey() fits this certificate too.
  openssl("x509 -req -in " + d + "server.csr -CA " + ca() + " -CAkey " + d +
          "ca.key -CAcreateserial -out " + expiredServerCert() + " -days -1 -extfile " + d +
          "server.ext");
  openssl("req " + rsa + " -keyout " + d + "client.key -out " + d + "client.csr -subj /CN=vardek");
  openssl("x509 -req -in " + d + "client.csr -CA " + ca() + " -CAkey " + d +
          "ca.key -CAcreateserial -out " + d + "client.crt -days 2");
  openssl("pkey -in " + d + "client.key -aes256 -passout pass:" + kKeyPassword + " -out " + d +
          "client-encrypted.key");
  concatenate({d + "client.crt", d + "client.key"}, client());
  concatenate({d + "client.crt", d + "client-encrypted.key"}, clientEncrypted());
}

Certificates::~Certificates() {
  // With an error_code a failed removal is reported in ec instead of thrown, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace vardek::test
