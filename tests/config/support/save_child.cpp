// Saves config.json in $VORREL_DATA_DIR with the number of tasks given, as the
// program does. With VORREL_TEST_KILL_AT_RENAME set, the process is killed at the
// rename that would put the new file in place: a save cut at its worst moment.
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "platform/fake/secret_fake.h"

extern "C" int rename(const char* from, const char* to) {
  if (std::getenv("VORREL_TEST_KILL_AT_RENAME")) std::raise(SIGKILL);
  return static_cast<int>(::syscall(SYS_rename, from, to));
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vorrel::Config config = vorrel::default_config();
  const long tasks = std::strtol(argv[1], nullptr, 10);
  for (long i = 0; i < tasks; ++i) {
    vorrel::AiTask t;
    t.name = "任务 " + std::to_string(i);
    t.prompt = "请处理以下内容：\n\n{content}";
    config.tasks.push_back(std::move(t));
  }
  vorrel::platform::fake::FakeSecret secret;
  auto saved = vorrel::save_config(config, secret);
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().full_text().c_str());
    return 1;
  }
  return 0;
}
