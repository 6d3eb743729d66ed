// The test servers run as child processes of the test program. Each one gets
// a fresh folder under /tmp for its data and its output, a port that was free
// a moment before, and PR_SET_PDEATHSIG so that a test program that dies
// without running its destructors takes its servers with it. start() returns
// only once the server answers a real request (PING for Redis, the "ping"
// command for FerretDB); a server that does not answer within the start limit
// fails the test with the tail of its output and aborts it by an exception,
// which GoogleTest reports as a failure of the test that needed the server.
#include "support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/redis_args.h"
#include "support/server_process.h"

namespace vardek::test {
namespace {

// Opens and closes a connection of its own for each probe, so awaitServer can call it repeatedly
// while the server starts. An error reply other than NOAUTH, such as LOADING while Redis reads its
// data, counts as not ready yet.
bool redisAnswers(int port) {
  timeval tv{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  // Null means that no context could be allocated. A refused connection gives a context with err
  // set instead, which still has to be freed below.
  if (c == nullptr) return false;
  bool ok = false;
  if (c->err == 0) {
    // The timeout given at connect covers only the connecting. Without this one, a server that
    // accepts but does not reply would block the probe and with it the start limit.
    redisSetTimeout(c, tv);
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    // A server that asks for a password answers with NOAUTH: it is up.
    ok = r != nullptr &&
         ((r->type == REDIS_REPLY_STATUS && std::string(r->str, r->len) == "PONG") ||
          (r->type == REDIS_REPLY_ERROR && std::string(r->str, r->len).starts_with("NOAUTH")));
    if (r != nullptr) freeReplyObject(r);
  }
  redisFree(c);
  return ok;
}

// Shows only that something listens on the loopback port: no byte is sent and no TLS handshake is
// made.
bool tcpConnects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The static's initialiser runs once per process, even when several threads arrive together. The
// driver must be initialised before its other calls, so mongoPings and the MongoClient constructor
// both call this first.
void initMongoc() {
  static const bool once = [] {
    mongoc_init();
    // FerretDB lacks "endSessions", which the driver sends when a client
    // closes; its warning about that is noise in every test's output.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
    // As in the handle: the driver's counter file would outlive the test.
    ::shm_unlink(("/mongoc-" + std::to_string(::getpid())).c_str());
    return true;
  }();
  (void)once;
}

// False covers every failure, whether a bad URI, no server or a rejected login. The error text is
// dropped because failures are normal while the server starts.
bool mongoPings(const std::string& uri) {
  initMongoc();
  const char* limits = "serverSelectionTimeoutMS=1000&connectTimeoutMS=1000";
  mongoc_client_t* client =
      mongoc_client_new((uri + (uri.find('?') == std::string::npos ? "/?" : "&") + limits).c_str());
  if (client == nullptr) return false;
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, "admin", cmd, nullptr, nullptr, &error);
  bson_destroy(cmd);
  mongoc_client_destroy(client);
  return ok;
}

// VARDEK_SOURCE_DIR has to be a string literal, since it is joined to the path at compile time.
std::string ferretdbBinary() {
  return VARDEK_SOURCE_DIR "/.tools/bin/ferretdb";
}

// The program names are appended directly, so the slash at the end is needed.
constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin/";
// The system user that the Debian package creates; PostgreSQL refuses root.
constexpr const char* kPostgresUser = "postgres";

// A text as an SQL string literal.
std::string sqlText(const std::string& in) {
  // Doubling the quote is how SQL writes one inside a literal: it's becomes 'it''s'. A backslash
  // passes unchanged, which fits PostgreSQL's default of standard_conforming_strings on.
  std::string out = "'";
  for (char c : in) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

namespace {

// Binds a loopback socket to port (0: any), closes it, and returns the port
// it had; -1 when the bind failed.
int bindAndRelease(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) failSetup("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // For port 0 the kernel chooses at bind, and getsockname writes its choice back into addr. For a
  // given port it reads back the same number.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // The socket neither listened nor connected, so closing it leaves no waiting state behind and a
  // server can bind the port at once.
  close(fd);
  return bound ? ntohs(addr.sin_port) : -1;
}

// The lowest port of the kernel's ephemeral range, from which it picks the
// local ports of outgoing connections and of binds to port 0.
int ephemeralLow() {
  // Gives 0 when the file cannot be opened or does not hold two numbers. freePort then leaves the
  // choice to the kernel.
  FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  int low = 0;
  int high = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  return low;
}

// Claims port for this process for the next minutes, through a file of its
// own in a folder that every test program shares: the test programs run side
// by side, and between one's pick and its server's bind another could pick
// the same port. A claim older than that is stale and taken over.
bool claimPort(int port) {
  // The claim file is not removed when a server stops; it just ages. A claim 3 minutes old refuses
  // the port, also to the process that made it, and one 20 minutes old is renewed and the port
  // given out again.
  constexpr auto kClaimFor = std::chrono::minutes(15);
  // The mkdir's result is ignored because the folder usually exists already. If it cannot be made,
  // the open and the stat below both fail and no port can be claimed.
  const std::string dir = "/tmp/vardek-test-ports";
  ::mkdir(dir.c_str(), 0777);
  const std::string path = dir + "/" + std::to_string(port);
  // O_EXCL makes creation the deciding step: when two programs try the same new name together,
  // exactly one gets a descriptor and the other goes on to the age check.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  struct stat st {};
  // Reached when the file has vanished since the open, or when the open failed for another reason
  // than an existing file. Neither is a claim, so the caller tries another port.
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto age =
      std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
  if (age < kClaimFor) return false;
  // With a null time, utime sets the file's times to now, which starts a new claim period. If this
  // process may not change the file, the port counts as taken.
  return ::utime(path.c_str(), nullptr) == 0;
}

}  // namespace

// A port picked below the ephemeral range when there is room, and claimed
// against the other test programs: a port the kernel handed out for a bind
// to 0 and that was closed again is free for its next pick, and the tests'
// own clients open connections by the thousand, one of which may take it
// before the server binds it.
int freePort() {
  constexpr int kLowest = 10000;
  const int low = ephemeralLow();
  // Requires more than 1000 ports of room so that random picks seldom collide. With Linux's usual
  // lower bound of 32768, the picks come from 10000 to 32767.
  if (low > kLowest + 1000) {
    std::random_device rd;
    std::uniform_int_distribution<int> pick(kLowest, low - 1);
    for (int i = 0; i < 200; ++i) {
      const int port = pick(rd);
      // The bind test comes first, so a port that is in use gets no claim file. bindAndRelease
      // returns the port itself on success and -1 on failure, hence the comparison with 0.
      if (bindAndRelease(port) > 0 && claimPort(port)) return port;
    }
  }
  // The fallback when there is no room below the range or 200 picks failed. The kernel's choice is
  // not claimed.
  const int port = bindAndRelease(0);
  if (port < 0) failSetup("bind: " + std::string(std::strerror(errno)));
  return port;
}

// ---- RedisServer ----------------------------------------------------------

RedisServer::RedisServer(std::vector<std::string> extra) : extra_(std::move(extra)) {
  // start() builds its arguments from dir_ and port_, so both are set first. They stay the same
  // for the object's life, so a server that is stopped and started again has the same address and
  // folder.
  dir_ = makeServerDir("vardek-redis");
  port_ = freePort();
  start();
}

RedisServer::~RedisServer() {
  // The child must be gone before its folder is removed, or it could still write there. The
  // error_code form of remove_all reports a failure without throwing, which a destructor must not
  // do.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Does nothing while the child runs, so more has no effect then. The arguments in more hold for
// this start only, while those in extra_ are given at each start.
void RedisServer::start(const std::vector<std::string>& more) {
  if (pid_ > 0) return;
  std::string log = dir_ + "/redis.log";
  // An empty --save and --appendonly no turn persistence off, so the data is lost at stop() unless
  // later arguments turn it on. extra_ and more come last because Redis lets a later setting
  // replace an earlier one.
  std::vector<std::string> args = {"/usr/bin/redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_,
                                   "--daemonize",
                                   "no",
                                   "--maxclients",
                                   "4064"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  args.insert(args.end(), more.begin(), more.end());
  pid_ = spawnServer(args, log);
  awaitServer(&pid_, "redis-server", log, [this] { return redisAnswers(port_); });
}

void RedisServer::stop() {
  // stopServer sets pid_ to -1, which lets start() run again and makes a second stop() do nothing.
  stopServer(&pid_);
}

std::string RedisServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// ---- TlsRedisServer -------------------------------------------------------

namespace {

// Probes a TLS server over its unix socket, which speaks the plain protocol, so the probe needs no
// certificates. Like redisAnswers, it takes NOAUTH as a sign that the server is up.
bool unixRedisAnswers(const std::string& path) {
  redisContext* c = redisConnectUnix(path.c_str());
  bool ok = false;
  if (c != nullptr && c->err == 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = r != nullptr &&
         (r->type == REDIS_REPLY_STATUS || std::string(r->str, r->len).starts_with("NOAUTH"));
    if (r != nullptr) freeReplyObject(r);
  }
  if (c != nullptr) redisFree(c);
  return ok;
}

}  // namespace

TlsRedisServer::TlsRedisServer(const std::string& cert, const std::string& key,
                               const std::string& ca, bool clientsAuthenticate,
                               std::vector<std::string> extra) {
  dir_ = makeServerDir("vardek-redis-tls");
  port_ = freePort();
  const std::string log = dir_ + "/redis.log";
  // Port 0 turns the plain TCP listener off, so port_ speaks TLS only. The unix socket stays
  // unencrypted and serves the readiness probe.
  std::vector<std::string> args = {"/usr/bin/redis-server",
                                   "--port",
                                   "0",
                                   "--tls-port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--unixsocket",
                                   socket(),
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_,
                                   "--daemonize",
                                   "no",
                                   "--tls-cert-file",
                                   cert,
                                   "--tls-key-file",
                                   key,
                                   "--tls-ca-cert-file",
                                   ca,
                                   "--tls-auth-clients",
                                   clientsAuthenticate ? "yes" : "no"};
  // Added last so that they can replace the settings above. They are used only here: this server
  // has no restart and runs until the destructor.
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = spawnServer(args, log);
  awaitServer(&pid_, "redis-server (TLS)", log, [this] { return unixRedisAnswers(socket()); });
}

TlsRedisServer::~TlsRedisServer() {
  stopServer(&pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

TlsSentinel::TlsSentinel(const std::string& cert, const std::string& key, const std::string& ca,
                         int masterPort, const std::string& password) {
  dir_ = makeServerDir("vardek-sentinel-tls");
  port_ = freePort();
  const std::string conf = dir_ + "/sentinel.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the sentinel reads it. Order matters inside it: resolve-hostnames must be on before monitor
  // may name localhost, and auth-pass refers to a master that monitor has already declared.
  // tls-replication makes the sentinel use TLS towards the master too. The quorum of 2 means that
  // this sentinel alone cannot settle that the master is down.
  std::ofstream(conf) << "port 0\ntls-port " << port_ << "\nbind 127.0.0.1\nunixsocket " << socket()
                      << "\ndaemonize no\ndir " << dir_ << "\ntls-cert-file " << cert
                      << "\ntls-key-file " << key << "\ntls-ca-cert-file " << ca
                      << "\ntls-auth-clients no\ntls-replication yes\n"
                      << "sentinel resolve-hostnames yes\nsentinel announce-hostnames yes\n"
                      << "sentinel monitor " << kName << " localhost " << masterPort << " 2\n"
                      << "sentinel auth-pass " << kName << " " << password << "\n";
  const std::string log = dir_ + "/sentinel.log";
  pid_ = spawnServer({"/usr/bin/redis-server", conf, "--sentinel"}, log);
  awaitServer(&pid_, "redis-sentinel (TLS)", log, [this] { return unixRedisAnswers(socket()); });
}

TlsSentinel::~TlsSentinel() {
  stopServer(&pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- RedisClient ----------------------------------------------------------

namespace {

redisContext* redisCtx(void* p) {
  return static_cast<redisContext*>(p);
}

// The text does not keep the type: the integer 5 and the string "5" look the same, and a nil looks
// like a string "(nil)". Errors come back as their message, and a nested array is given only by
// its size, as in "(array of 3)".
std::string replyAsText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string(r->str, r->len);
    default:
      return "(array of " + std::to_string(r->elements) + ")";
  }
}

}  // namespace

RedisClient::RedisClient(const std::string& address, const std::string& password,
                         const std::string& user) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  redisContext* c = address.starts_with("/") ? redisConnectUnix(address.c_str())
                                             : redisConnect(host.c_str(), port);
  if (c == nullptr || c->err != 0) {
    // The message is copied here because errstr lives in the context that is freed next.
    std::string why = c != nullptr ? c->errstr : "out of memory";
    if (c != nullptr) redisFree(c);
    failSetup("redis client " + address + ": " + why);
  }
  // Must be set before the AUTH below, since cmd() sends through ctx_.
  ctx_ = c;
  // An empty password skips AUTH even when a user is given. Otherwise the command is AUTH
  // password, or AUTH user password for a named user.
  if (password.empty()) return;
  std::vector<std::string> auth = {"AUTH"};
  if (!user.empty()) auth.push_back(user);
  auth.push_back(password);
  const std::string answer = cmd(auth);
  if (answer != "OK") failSetup("redis client " + address + ": AUTH: " + answer);
}

RedisClient::~RedisClient() {
  if (ctx_ != nullptr) redisFree(redisCtx(ctx_));
}

namespace {

// Sends the arguments with their lengths, so values may hold spaces or zero bytes. The caller owns
// the reply and must free it. An error reply from the server is returned like any other.
redisReply* run(void* ctx, const std::vector<std::string>& args) {
  RedisArgs argv(args);
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(redisCtx(ctx), argv.argc(), argv.argv(), argv.lens()));
  // Null means that the connection failed, not that the server answered with an error. hiredis
  // does not allow such a context to be used again.
  if (r == nullptr) failSetup("redis client: " + std::string(redisCtx(ctx)->errstr));
  return r;
}

}  // namespace

std::string RedisClient::cmd(const std::vector<std::string>& args) {
  redisReply* r = run(ctx_, args);
  std::string text = replyAsText(r);
  freeReplyObject(r);
  return text;
}

// An array gives one text per element, and an empty array gives an empty vector. Any other reply
// becomes a single entry, so an error such as WRONGTYPE shows up as a list of one text.
std::vector<std::string> RedisClient::list(const std::vector<std::string>& args) {
  redisReply* r = run(ctx_, args);
  std::vector<std::string> out;
  if (r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; ++i) out.push_back(replyAsText(r->element[i]));
  } else {
    out.push_back(replyAsText(r));
  }
  freeReplyObject(r);
  return out;
}

std::vector<std::string> RedisClient::lrangeAll(const std::string& key) {
  return list({"LRANGE", key, "0", "-1"});
}

std::vector<std::string> RedisClient::members(const std::string& set) {
  auto out = list({"SMEMBERS", set});
  // Redis gives a set's members in no defined order; sorting lets a test compare them with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

int64_t RedisClient::ttl(const std::string& key) {
  // Redis answers -1 for a key without expiry and -2 for a missing key. An error reply is not a
  // number and makes stoll throw.
  return std::stoll(cmd({"TTL", key}));
}

// ---- PostgresServer -------------------------------------------------------

PostgresServer::PostgresServer() : password_("initial-owner-password") {
  dir_ = makeServerDir("vardek-postgres");
  // Must come before initdb, which runs as that user and creates the data folder in here.
  handOver(dir_, kPostgresUser);
  port_ = freePort();
  const std::string log = dir_ + "/initdb.log";
  // --no-sync: only the cluster's creation skips the flush to disk; the
  // server itself commits durably.
  if (runToEnd({std::string(kPostgresBin) + "initdb", "-D", dir_ + "/data", "-U", "postgres",
                "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"},
               log, kPostgresUser) != 0) {
    failSetup("initdb failed:\n" + fileTail(log));
  }
  // The order is fixed: sql() needs a running server, and the role must exist before a database
  // can be given to it.
  start();
  sql("CREATE ROLE " + std::string(kOwner) + " LOGIN PASSWORD " + sqlText(password_));
  sql("CREATE DATABASE ferretdb OWNER " + std::string(kOwner));
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PostgresServer::start() {
  if (pid_ > 0) return;
  const std::string log = dir_ + "/postgres.log";
  // The data folder is the one that initdb filled, so roles, passwords and tables outlast a stop()
  // and start(). The unix socket goes into dir_, where pg_isready and psql look for it.
  pid_ = spawnServer({std::string(kPostgresBin) + "postgres", "-D", dir_ + "/data", "-p",
                      std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c",
                      "unix_socket_directories=" + dir_, "-c", "max_connections=200"},
                     log, kPostgresUser);
  // The probe runs many times during a start; a log of its own keeps its output out of the
  // server's, whose tail is shown on failure.
  const std::string probeLog = dir_ + "/pg_isready.log";
  awaitServer(&pid_, "postgres", log, [this, probeLog] {
    return runToEnd({std::string(kPostgresBin) + "pg_isready", "-q", "-h", dir_, "-p",
                     std::to_string(port_)},
                    probeLog, kPostgresUser) == 0;
  });
}

void PostgresServer::stop() {
  // SIGINT is the fast shutdown: it does not wait for clients to leave.
  stopServer(&pid_, SIGINT);
}

// Runs psql once per call, as the superuser on the "postgres" database. A -h value that starts
// with a slash names the socket's folder, and local connections were set to trust, so no password
// is needed and a changed owner password does not matter. -X skips any psqlrc.
void PostgresServer::sql(const std::string& statement) {
  const std::string log = dir_ + "/psql.log";
  if (runToEnd({std::string(kPostgresBin) + "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_,
                "-p", std::to_string(port_), "-U", "postgres", "-d", "postgres", "-c", statement},
               log, kPostgresUser) != 0) {
    failSetup("psql failed:\n" + fileTail(log));
  }
}

void PostgresServer::setPassword(const std::string& password) {
  // The server is changed first: if that throws, password_ still holds the password in force. A
  // running FerretDB keeps the URL it was started with, and MongoServer::start() reads the new
  // password at its next start.
  sql("ALTER ROLE " + std::string(kOwner) + " PASSWORD " + sqlText(password));
  password_ = password;
}

std::string PostgresServer::url(const std::string& user, const std::string& password) const {
  std::string credentials;
  // Escaping keeps characters such as '@' or ':' in a name or password from being read as the
  // URL's own separators. With an empty user the password is ignored and the URL carries no login.
  if (!user.empty()) credentials = percentEscape(user) + ":" + percentEscape(password) + "@";
  return "postgres://" + credentials + "127.0.0.1:" + std::to_string(port_) +
         "/ferretdb?sslmode=disable";
}

std::string backendName(MongoBackend backend) {
  return backend == MongoBackend::SQLite ? "SQLite" : "PostgreSQL";
}

// ---- MongoServer ----------------------------------------------------------

MongoServer::MongoServer(const MongoSetup& setup) : setup_(setup) {
  dir_ = makeServerDir("vardek-ferretdb");
  std::filesystem::create_directories(dir_ + "/data");
  std::filesystem::create_directories(dir_ + "/state");
  // PostgreSQL has to be up before start(), which puts its URL on FerretDB's command line and
  // waits for an answered ping.
  if (setup_.backend == MongoBackend::PostgreSQL) postgres_ = std::make_unique<PostgresServer>();
  port_ = freePort();
  if (!setup_.tls.cert.empty()) tlsPort_ = freePort();
  start();
}

MongoServer::~MongoServer() {
  // FerretDB stops here, before the members are destroyed, so its PostgreSQL server is still
  // running while it shuts down.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void MongoServer::start() {
  if (pid_ > 0) return;
  std::string binary = ferretdbBinary();
  if (access(binary.c_str(), X_OK) != 0)
    failSetup("FerretDB not found at " + binary + ": run scripts/setup");
  std::string log = dir_ + "/ferretdb.log";
  std::vector<std::string> args = {binary,
                                   "--listen-addr=127.0.0.1:" + std::to_string(port_),
                                   "--state-dir=" + dir_ + "/state",
                                   "--telemetry=disable",
                                   "--debug-addr=-",
                                   "--log-level=error"};
  // When clients authenticate, the URL has no login and each client brings its own. Otherwise
  // FerretDB connects as the owner for everyone, with the password that is current at this start.
  if (postgres_) {
    args.push_back("--handler=postgresql");
    args.push_back("--postgresql-url=" +
                   (setup_.clientsAuthenticate
                        ? postgres_->url()
                        : postgres_->url(PostgresServer::kOwner, postgres_->password())));
  } else {
    args.push_back("--handler=sqlite");
    args.push_back("--sqlite-url=file:" + dir_ + "/data/");
  }
  // A tlsPort_ of 0 means no TLS listener. The plain port is open in both cases, and the readiness
  // ping uses it.
  if (tlsPort_ != 0) {
    args.push_back("--listen-tls=127.0.0.1:" + std::to_string(tlsPort_));
    args.push_back("--listen-tls-cert-file=" + setup_.tls.cert);
    args.push_back("--listen-tls-key-file=" + setup_.tls.key);
    if (!setup_.tls.ca.empty()) args.push_back("--listen-tls-ca-file=" + setup_.tls.ca);
  }
  pid_ = spawnServer(args, log);
  std::string address = auditUri();
  awaitServer(&pid_, "FerretDB", log, [this, address] {
    // The cheap connects come first and spare the driver's slower ping while a port is still
    // closed. The TLS port, when there is one, must accept connections too, or a test could reach
    // it too early.
    return tcpConnects(port_) && (tlsPort_ == 0 || tcpConnects(tlsPort_)) && mongoPings(address);
  });
}

void MongoServer::stop() {
  stopServer(&pid_);
}

std::string MongoServer::uri() const {
  return "mongodb://127.0.0.1:" + std::to_string(port_);
}

// The address for reading the stored data, with the owner's login when the server leaves
// authentication to its clients. PLAIN sends the name and password as they are, which FerretDB
// needs to log in to PostgreSQL with them. It follows setPassword(), since the password is read at
// each call.
std::string MongoServer::auditUri() const {
  if (!postgres_ || !setup_.clientsAuthenticate) return uri();
  return "mongodb://" + percentEscape(PostgresServer::kOwner) + ":" +
         percentEscape(postgres_->password()) + "@127.0.0.1:" + std::to_string(port_) +
         "/?authMechanism=PLAIN";
}

// ---- MongoClient ----------------------------------------------------------

namespace {

mongoc_client_t* mongoClient(void* p) {
  return static_cast<mongoc_client_t*>(p);
}

// A value of another type gives a marker text, so a test sees a wrong type as a failed comparison.
// The copy uses the stored length and does not point into the document.
std::string iterText(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_UTF8(it)) return "<not a string>";
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string(s, len);
}

}  // namespace

MongoClient::MongoClient(const std::string& uri) {
  initMongoc();
  bson_error_t error;
  // Parsed in a step of its own because this call says what is wrong with the URI. The client
  // keeps its own copy, so u is freed right away. Nothing connects yet: an unreachable server
  // shows up at the first operation.
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (u == nullptr) failSetup("mongo client " + uri + ": " + error.message);
  mongoc_client_t* c = mongoc_client_new_from_uri(u);
  mongoc_uri_destroy(u);
  if (c == nullptr) failSetup("mongo client " + uri + ": cannot create");
  client_ = c;
}

MongoClient::~MongoClient() {
  if (client_ != nullptr) mongoc_client_destroy(mongoClient(client_));
}

std::vector<StoredLogin> MongoClient::find(const std::string& database,
                                           const std::string& collection) {
  mongoc_collection_t* coll =
      mongoc_client_get_collection(mongoClient(client_), database.c_str(), collection.c_str());
  // An empty filter matches every document, and sorting by _id gives the result a repeatable
  // order.
  bson_t filter = BSON_INITIALIZER;
  bson_t* opts = BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, opts, nullptr);
  std::vector<StoredLogin> out;
  const bson_t* doc = nullptr;
  // doc belongs to the cursor and is valid only until the next call, so what is kept is copied
  // into s.
  while (mongoc_cursor_next(cursor, &doc)) {
    StoredLogin s;
    s.raw.assign(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    bson_iter_t it;
    if (bson_iter_init(&it, doc)) {
      while (bson_iter_next(&it)) {
        std::string key = bson_iter_key(&it);
        // Records every top-level field in stored order, including those not decoded below, so a
        // test can notice an unexpected one. A missing field, or a date of another type, leaves
        // the member at its initial value.
        s.keys.push_back(key);
        if (key == "user") s.user = iterText(&it);
        if (key == "protocol") s.protocol = iterText(&it);
        if (key == "ip") s.ip = iterText(&it);
        if (key == "date" && BSON_ITER_HOLDS_DATE_TIME(&it)) s.dateMs = bson_iter_date_time(&it);
        if (key == "insert" && BSON_ITER_HOLDS_DATE_TIME(&it))
          s.insertMs = bson_iter_date_time(&it);
      }
    }
    out.push_back(std::move(s));
  }
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on an error; only this call tells them
  // apart. It must come before the cursor is destroyed, and failSetup waits until everything is
  // freed because it throws.
  bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  if (failed) failSetup("mongo find " + database + "." + collection + ": " + error.message);
  return out;
}

std::vector<std::string> MongoClient::collections(const std::string& database) {
  mongoc_database_t* db = mongoc_client_get_database(mongoClient(client_), database.c_str());
  bson_error_t error;
  char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &error);
  mongoc_database_destroy(db);
  if (names == nullptr) failSetup("mongo collections of " + database + ": " + error.message);
  std::vector<std::string> out;
  // The driver ends the array with a null pointer. The names are copied before the whole array is
  // freed.
  for (char** n = names; *n != nullptr; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  std::sort(out.begin(), out.end());
  return out;
}

void MongoClient::drop(const std::string& database) {
  mongoc_database_t* db = mongoc_client_get_database(mongoClient(client_), database.c_str());
  bson_error_t error;
  bool ok = mongoc_database_drop(db, &error);
  mongoc_database_destroy(db);
  // Dropping a database that does not exist is not a failure of the test.
  if (!ok && error.code != 26) failSetup("mongo drop " + database + ": " + error.message);
}

// For the collection "logins" and the fields user and ip this sends {createIndexes: "logins",
// indexes: [{key: {user: 1, ip: 1}, name: "unique_user_ip", unique: true}]}. The server rejects it
// when stored documents already break the rule.
void MongoClient::uniqueIndex(const std::string& database, const std::string& collection,
                              const std::vector<std::string>& fields) {
  bson_t cmd = BSON_INITIALIZER;
  bson_t indexes;
  bson_t index;
  bson_t key;
  std::string name = "unique";
  BSON_APPEND_UTF8(&cmd, "createIndexes", collection.c_str());
  BSON_APPEND_ARRAY_BEGIN(&cmd, "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT_BEGIN(&index, "key", &key);
  for (const std::string& f : fields) {
    BSON_APPEND_INT32(&key, f.c_str(), 1);
    name += "_" + f;
  }
  // The nested documents are written into cmd's buffer, so they must be closed from the inside
  // out, and a parent may be appended to only once its open child is closed. Destroying cmd frees
  // them all.
  bson_append_document_end(&index, &key);
  BSON_APPEND_UTF8(&index, "name", name.c_str());
  BSON_APPEND_BOOL(&index, "unique", true);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(&cmd, &indexes);
  bson_error_t error;
  const bool ok = mongoc_client_write_command_with_opts(mongoClient(client_), database.c_str(),
                                                        &cmd, nullptr, nullptr, &error);
  bson_destroy(&cmd);
  if (!ok) failSetup("mongo unique index on " + collection + ": " + error.message);
}

std::string percentEscape(const std::string& in, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char, which
  // neither isalnum nor the index into hex allows.
  for (unsigned char c : in) {
    if (std::isalnum(c) != 0 || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits give the first digit, the low four the second: '/' is 47, 47 >> 4 is 2
      // and 47 & 15 is 15, so it becomes %2F. A UTF-8 character is escaped byte by byte, é as
      // %C3%A9.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vardek::test
