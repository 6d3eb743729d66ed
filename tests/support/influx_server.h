// A real InfluxDB 1.x server (Debian's influxd) for tests. The fixture writes
// a configuration of its own into a fresh folder under /tmp: HTTP and the
// RPC service on free loopback ports, meta, data and WAL folders inside the
// temporary folder, reporting disabled, no other services. It waits until
// /ping answers, creates the database "dovecot", and stops the server and
// removes the folder when destroyed. A server that cannot start fails the
// test.
#pragma once

#include <string>

namespace vardek::test {

class InfluxServer {
 public:
  InfluxServer();
  ~InfluxServer();
  InfluxServer(const InfluxServer&) = delete;
  InfluxServer& operator=(const InfluxServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Runs statement through /query (POST, database db, epoch=s) and returns
  // the answer body; "HTTP <status>: <body>" when the status is not 200.
  std::string query(const std::string& statement, const std::string& db = "dovecot");

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
};

}  // namespace vardek::test
