// A small program the process tests run as a child; argv[1] picks what it does:
//   echo          copies its input to its output
//   args A...     writes each argument followed by a 0 byte
//   exit N        writes "out" and "err" to its outputs, exits with N
//   env NAME...   one line per name: "NAME=value" or "NAME unset"
//   pwd           writes its working folder
//   fds           writes the number of open descriptors besides 0, 1 and 2
//   hang          waits until killed
//   grandchild    starts a child of its own in its group (writes its pid), both wait
//   escape        starts a child that leaves the group (writes its pid), both wait
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void put(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(1, s.data() + done, s.size() - done);
    if (n <= 0) exit(3);
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void hang() {
  for (;;) pause();
}

int count_fds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == dirfd(d)) continue;
    ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "echo") {
    char buf[65536];
    for (;;) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) return n == 0 ? 0 : 4;
      put(std::string(buf, static_cast<size_t>(n)));
    }
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) put(std::string(argv[i]) + '\0');
    return 0;
  }
  if (mode == "exit" && argc > 2) {
    put("out");
    if (write(2, "err", 3) != 3) return 3;
    return atoi(argv[2]);
  }
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = getenv(argv[i]);
      put(std::string(argv[i]) + (v ? std::string("=") + v : std::string(" unset")) + "\n");
    }
    return 0;
  }
  if (mode == "pwd") {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 3;
    put(buf);
    return 0;
  }
  if (mode == "fds") {
    put(std::to_string(count_fds()));
    return 0;
  }
  if (mode == "hang") hang();
  if (mode == "grandchild" || mode == "escape") {
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
      // The pid line comes only once the child is out of the group.
      if (mode == "escape") {
        setsid();
        put(std::to_string(getpid()) + "\n");
      }
      hang();
    }
    if (mode == "grandchild") put(std::to_string(pid) + "\n");
    hang();
  }
  return 2;
}
