// The two hand-off records of the pipeline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/lease.h"

namespace vardek {

// Producer -> consumer of the same index: a popped user and the entries read
// from its list window, in list order (possibly none).
struct produced {
  std::string user;
  std::vector<std::string> logins;
  // The list could not be read for a failure of the run (not of this
  // user's key): the remover puts the user back into llindex.
  bool putBack = false;
  // The window could not be read (an error reply: a key that is not a list,
  // or no connection): the key is left as it is, with no expiry set.
  bool unread = false;
  // The user's lease when the run takes leases and the acquire got it; the
  // remover releases it.
  std::shared_ptr<Lease> lease;
};

// Consumer -> remover of the same index.
struct consumed {
  std::string user;
  // At least one insert of this user's entries failed: the remover puts the
  // user back into llindex.
  bool error = false;
  // The user was cut by a stop request or a lost lease before all its
  // entries were handled, or its list could not be read: the remover puts it
  // back into llindex.
  bool cut = false;
  // The entries to delete from the user's list, in input order: every entry
  // handled except those whose insert failed.
  std::vector<std::string> logins;
  // The pass read a whole window (-L N, N positive, and N entries read): the
  // rest of the list waits, so the remover puts the user back.
  bool fullWindow = false;
  // As produced::unread: no expiry is set on the key.
  bool unread = false;
  // Passed on from the produced record.
  std::shared_ptr<Lease> lease;
};

}  // namespace vardek
