// The two hand-off records of the pipeline.
#pragma once

#include <string>
#include <vector>

namespace vardek {

// Producer -> consumer of the same index: a popped user and the entries read
// from its list window, in list order (possibly none).
struct produced {
  std::string user;
  std::vector<std::string> logins;
};

// Consumer -> remover of the same index.
struct consumed {
  std::string user;
  // At least one insert of this user's entries failed: the remover puts the
  // user back into llindex.
  bool error = false;
  // A stop request came before every entry was handled: the rest stay in
  // the list, and the remover puts the user back into llindex, though no
  // insert failed.
  bool cut = false;
  // The entries to delete from the user's list, in input order: every entry
  // received except those whose insert failed.
  std::vector<std::string> logins;
};

}  // namespace vardek
