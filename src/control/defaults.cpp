// The defaults a run derives from where its program lies (defaults.h).
#include "control/defaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vardek {
namespace {

// The working directory into *dir; a failure names getwd, as the line of
// status 1 shows it.
Error workingDirectory(std::string* dir) {
  // A $PWD that names the working directory keeps the path the user sees,
  // symbolic links included.
  const char* pwd = std::getenv("PWD");
  struct stat dot {};
  struct stat env {};
  // Matching device and inode prove that $PWD still names this directory; a relative, missing or
  // stale value falls through to getcwd.
  if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &env) == 0 && ::stat(".", &dot) == 0 &&
      env.st_dev == dot.st_dev && env.st_ino == dot.st_ino) {
    *dir = pwd;
    return Error();
  }
  std::string buf(4096, '\0');
  // ERANGE means the path did not fit, so the buffer doubles (4096, 8192, ...); any other errno
  // ends the search.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      std::string text = std::strerror(errno);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
      return Error("getwd: " + text);
    }
    buf.resize(buf.size() * 2);
  }
  // Cuts the NUL padding, which would otherwise end up inside the paths built from *dir.
  buf.resize(std::strlen(buf.c_str()));
  *dir = buf;
  return Error();
}

std::string baseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." takes back the element before it, so "/a/b/../c" gives "/a/c". With nothing to take
      // back it is dropped at the root ("/../x" gives "/x") and kept in a relative path ("../../x"
      // stays).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the piece, so "/vardek" gives "/"; without it the empty text would clean to
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

void deriveDefaults(Options* o, std::string_view argv0, std::string_view cwd) {
  std::string dir = dirOf(argv0);
  // dirOf gives at least ".", so dir[0] exists. With cwd "/srv", "bin/vardek" gives "/srv/bin".
  if (dir[0] != '/') dir = cleanPath(std::string(cwd) + "/" + dir);
  o->CurrentPath = dir;
  // Cleaned again because a dir of "/" would yield "//log/vardek.log".
  o->LogFile = cleanPath(dir + "/log/vardek.log");
  o->Exe = baseOf(argv0);
  o->Pidfile = cleanPath(dir + "/run/" + o->Exe + ".pid");
}

Error deriveDefaults(Options* o, std::string_view argv0) {
  std::string cwd;
  // An absolute argv0 leaves cwd empty and unused, so an unreadable working directory cannot fail
  // it.
  if (dirOf(argv0)[0] != '/') {
    if (Error err = workingDirectory(&cwd); !err.ok()) return err;
  }
  deriveDefaults(o, argv0, cwd);
  return Error();
}

}  // namespace vardek
