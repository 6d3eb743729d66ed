/*
 * Lends clients under one lock: take() reuses an idle client or reserves a place and builds the
 * client after unlocking, while giveBack() returns the client or just its place and wakes one
 * waiter.
 */
#include "stores/mongo_pool.h"

#include <utility>

#include "stores/mongo_uri.h"

namespace vardek::mongo {

mongoc_client_t* newClient(const mongoc_uri_t* uri, const Secrets& s, ClientFailure* f) {
  mongoc_client_t* c = mongoc_client_new_from_uri(uri);
  if (c == nullptr) {
    f->why = Error("mongodb: cannot create client");
    return nullptr;
  }
  mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  if (!handlePlainAuth(s.address)) return c;
  f->why = authenticatePlain(c, s, f);
  if (f->why.ok()) return c;
  mongoc_client_destroy(c);
  return nullptr;
}

ClientPool::ClientPool(mongoc_uri_t* uri)
    : uri_(uri),
      maxClients_(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, kDefaultPoolSize)) {}

ClientPool::~ClientPool() {
  close();
}

mongoc_client_t* ClientPool::take(const Secrets& s, ClientFailure* f) {
  {
    MutexLock lock(clientsMu_);
    while (idle_.empty() && clients_ >= maxClients_) clientFree_.wait(lock);
    if (!idle_.empty()) {
      mongoc_client_t* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    // Counted before the client exists, so concurrent takers cannot pass the limit: with 2 of 3
    // counted and none idle, this taker makes it 3 and the next waits.
    ++clients_;
  }
  return newClient(uri_, s, f);
}

void ClientPool::giveBack(mongoc_client_t* c) {
  MutexLock lock(clientsMu_);
  if (c != nullptr) {
    idle_.push_back(c);
  } else {
    --clients_;
  }
  clientFree_.notifyOne();
}

void ClientPool::close() {
  MutexLock lock(clientsMu_);
  for (mongoc_client_t* c : idle_) mongoc_client_destroy(c);
  idle_.clear();
  clients_ = 0;
  // Leaves null behind, so the destructor's close() after an explicit one frees nothing twice.
  if (uri_ != nullptr) mongoc_uri_destroy(std::exchange(uri_, nullptr));
}

}  // namespace vardek::mongo
