// Certificates for the TLS tests, made with the openssl command in a fresh
// folder under /tmp (removed on destruction): a test CA, a server
// certificate for the host name "localhost" only (so 127.0.0.1 is a wrong
// host name), a client certificate signed by the same CA (certificate and key
// in one file, once with a plain key and once with a key encrypted by
// kKeyPassword), a second CA that signed none of them, and the server's
// certificate once more, signed by the test CA but expired a day ago. Fails the test
// when openssl does.
#pragma once

#include <string>

namespace vardek::test {

class Certificates {
 public:
  static constexpr const char* kKeyPassword = "key-file-Pass:w0rd";

  Certificates();
  ~Certificates();
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string otherCa() const { return dir_ + "/other-ca.pem"; }
  std::string serverCert() const { return dir_ + "/server.pem"; }
  std::string serverKey() const { return dir_ + "/server.key"; }
  std::string expiredServerCert() const { return dir_ + "/server-expired.pem"; }
  std::string client() const { return dir_ + "/client.pem"; }
  std::string clientEncrypted() const { return dir_ + "/client-encrypted.pem"; }

 private:
  void openssl(const std::string& args);

  std::string dir_;
};

}  // namespace vardek::test
