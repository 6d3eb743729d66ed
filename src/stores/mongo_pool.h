// The handle's clients: single-threaded libmongoc clients of one URI, made
// as they are needed up to the address's maxPoolSize, each lent to one
// insert at a time, so concurrent consumers each wait only for their own
// acknowledgement. Single-threaded clients, not the driver's pool: the
// pool's background monitor marks a lost server unknown, and an insert then
// waits the whole minute of server selection for it to come back; a
// single-threaded client tries the server once and fails at once.
//
// take() and giveBack() may be called from many threads at once. The URI
// goes with close(), which the caller runs when no take() or giveBack() is
// under way (the handle's close lock): take() reads it unlocked.
#pragma once

#include <mongoc/mongoc.h>

#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "stores/mongo_mask.h"
#include "stores/mongo_plain.h"

namespace vardek::mongo {

// A client of uri, authenticated when the handle does that itself (PLAIN);
// null with the reason in *f otherwise.
mongoc_client_t* newClient(const mongoc_uri_t* uri, const Secrets& s, ClientFailure* f);

class ClientPool {
 public:
  // Takes uri, whose maxPoolSize bounds the clients.
  explicit ClientPool(mongoc_uri_t* uri);
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // A free client: an idle one, else a new one when fewer than the limit
  // exist; waits for one given back otherwise. Null with the reason in *f
  // when a new one cannot be made; the caller then gives back null.
  mongoc_client_t* take(const Secrets& s, ClientFailure* f) EXCLUDES(clientsMu_);
  // Gives back a client taken; null for one that is gone (destroyed by the
  // caller, or never made), which frees its place.
  void giveBack(mongoc_client_t* c) EXCLUDES(clientsMu_);

  // Destroys the idle clients and the URI; after it, closed() is true.
  void close() EXCLUDES(clientsMu_);
  bool closed() const { return uri_ == nullptr; }

 private:
  mongoc_uri_t* uri_;     // of every client; null once closed
  const int maxClients_;  // the address's maxPoolSize

  Mutex clientsMu_;
  CondVar clientFree_;  // a client was given back
  std::vector<mongoc_client_t*> idle_ GUARDED_BY(clientsMu_);
  int clients_ GUARDED_BY(clientsMu_) = 0;  // idle plus lent
};

}  // namespace vardek::mongo
