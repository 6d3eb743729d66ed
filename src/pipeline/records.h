// The two hand-off records of the pipeline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/lease.h"
#include "pipeline/pass.h"
#include "stores/redis_once.h"

namespace vardek {

// Producer -> consumer of the same index: a popped user and one page of the
// entries read from its list window, in list order (possibly none).
struct produced {
  std::string user;
  std::vector<std::string> logins;
  // The pass's state from page to page (pipeline/pass.h).
  std::shared_ptr<UserPass> pass;
  // The producer reads no page after this one; otherwise it waits for the
  // remover's word on this page before it reads the next.
  bool lastPage = true;
  // The pass has read the whole positive window (-L N): N entries.
  bool fullWindow = false;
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

// Consumer -> remover of the same index: one page.
struct consumed {
  std::string user;
  // At least one insert of this page's entries failed; the pass's error
  // (UserPass::error) makes the remover put the user back into llindex.
  bool error = false;
  // The user was cut by a stop request or a lost lease before all its
  // entries were handled, or its list could not be read: the remover puts it
  // back into llindex.
  bool cut = false;
  // The entries to delete from the user's list, in input order: every entry
  // handled except those whose insert failed (and with -once every copy of
  // a text that failed in this pass) and those skipped (pipeline/pass.h).
  std::vector<std::string> logins;
  // With -once: the same entries by text, each with the number of its next
  // copy, which the deletion writes into the user's record
  // (stores/redis_once.h).
  std::vector<OnceDeletion> onceDeletions;
  // The pass read a whole window (-L N, N positive, and N entries read): the
  // rest of the list waits, so the remover puts the user back.
  bool fullWindow = false;
  // Passed on from the produced record.
  std::shared_ptr<UserPass> pass;
  bool lastPage = true;
  // As produced::unread: no expiry is set on the key.
  bool unread = false;
  // Passed on from the produced record.
  std::shared_ptr<Lease> lease;
};

}  // namespace vardek
