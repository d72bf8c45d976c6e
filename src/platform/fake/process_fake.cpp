/*
 * Runs fake processes as threads inside the test, joined to their parent by in-memory pipes.
 * spawn() looks a program up by name and starts it as the leader of a new group; the program works
 * through FakeProcessIo, its parent through FakeChild. Both sides share one FakeWorld, whose
 * single mutex and condition variable cover pipes, kills and exits, so a change that others may
 * wait for is followed by a notify. A kill only sets a flag and wakes blocked calls: the program
 * function must then return by itself, or whoever waits for its end hangs.
 */
#include "platform/fake/process_fake.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/thread.h"

namespace vorrel::platform::fake {

namespace {

// A writer blocks while this many bytes lie unread, so a parent that does not drain the output
// stalls its child.
constexpr size_t PIPE_CAPACITY = 64 * 1024;
constexpr int SIGNAL_KILL = 9;
constexpr const char* FAKE_BIN = "/fake/bin/";

// The counts of open ends give the pipe its meaning: with no writers left a reader gets what is
// buffered and then nothing, with no readers left a write fails. Guarded by FakeWorld::mu.
struct FakePipe {
  std::string buf;
  int writers = 0;
  int readers = 0;
};

// Null stands for a stream that is not piped; reads from it end at once and program output to it
// is dropped.
std::shared_ptr<FakePipe> make_pipe(Stdio how) { return how == Stdio::Pipe ? std::make_shared<FakePipe>() : nullptr; }

}  // namespace

struct FakeMember {
  int id = 0;
  int group = 0;  // 0: in no group
  bool killed = false;
  bool ended = false;
  std::shared_ptr<FakePipe> in, out, err;
};

// One spawned child as its parent sees it: the leader's exit and the parent's pipe ends.
struct FakeChildState {
  int leader = 0;
  int group = 0;
  bool leave_running = false;
  std::shared_ptr<FakePipe> in, out, err;
  bool in_closed = false;
  // Set by the parent's kill() and not by kill_process(); it also releases the parent's own
  // blocked reads and writes.
  bool stopped = false;
  std::optional<ExitStatus> status;
};

// Everything of the fake behind one lock; threads of the programs keep it alive.
struct FakeWorld : std::enable_shared_from_this<FakeWorld> {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, FakeProgram> programs;
  std::map<std::string, std::string> parent_env;
  std::vector<ProcessLaunch> launches;
  std::map<int, std::shared_ptr<FakeMember>> members;
  std::map<int, std::shared_ptr<FakeChildState>> children;  // by leader id
  std::vector<Thread> threads;
  int next_id = 100;
  bool closing = false;

  // Under mu. Starts `program` as a member sharing `like`'s streams.
  int start_locked(FakeProgram program, const ProcessLaunch& launch, std::map<std::string, std::string> env,
                   const FakeMember& like, bool own_group) {
    auto m = std::make_shared<FakeMember>();
    m->id = ++next_id;
    // A leader's group is its own id. The first spawn gets id 101 and group 101; a program it
    // starts with start_in_group gets 102 and stays in group 101.
    m->group = own_group ? m->id : like.group;
    m->in = like.in;
    m->out = like.out;
    m->err = like.err;
    // Counted before the thread exists, so a parent that reads at once does not mistake a program
    // yet to run for one that has closed its output.
    if (m->in) ++m->in->readers;
    if (m->out) ++m->out->writers;
    if (m->err) ++m->err->writers;
    // A program started while FakeProcesses is being destroyed is born killed, so that the
    // destructor's join can end.
    if (closing) m->killed = true;
    members[m->id] = m;
    FakeProcessIo io(shared_from_this(), m, launch, std::move(env));
    auto started = spawn_thread(
        "fake_process", [world = shared_from_this(), m, io = std::move(io), program = std::move(program)]() mutable {
          // Stays 1 when the program throws; the bookkeeping below still runs, so the parent sees
          // an ordinary failed exit.
          int code = 1;
          try {
            code = program(io);
          } catch (...) {
          }
          std::lock_guard lk(world->mu);
          m->ended = true;
          if (m->in) --m->in->readers;
          if (m->out) --m->out->writers;
          if (m->err) --m->err->writers;
          // Only leaders have an entry here; the end of other members shows in `ended` and the
          // pipe counts. A killed leader reports the signal, whatever code it returned.
          if (auto it = world->children.find(m->id); it != world->children.end()) {
            it->second->status = m->killed ? ExitStatus{std::nullopt, SIGNAL_KILL} : ExitStatus{code, 0};
          }
          world->cv.notify_all();
        });
    // A test machine out of threads: nothing the fake could stand in for.
    if (!started) throw std::runtime_error(started.error().full_text());
    threads.push_back(std::move(*started));
    return m->id;
  }

  // Under mu.
  void kill_group_locked(int group) {
    // Members started outside the group carry group 0 and are not reached, since a leader's id is
    // above 100.
    for (auto& [id, m] : members) {
      if (m->group == group) m->killed = true;
    }
    cv.notify_all();
  }
};

FakeProcessIo::FakeProcessIo(std::shared_ptr<FakeWorld> world, std::shared_ptr<FakeMember> self,
                             const ProcessLaunch& launch, std::map<std::string, std::string> env)
    : world_(std::move(world)), self_(std::move(self)), argv_(launch.argv), cwd_(launch.cwd), env_(std::move(env)) {}

int FakeProcessIo::id() const { return self_->id; }

std::string FakeProcessIo::read_stdin(size_t max) {
  std::unique_lock lk(world_->mu);
  auto& in = self_->in;
  if (!in) return {};
  world_->cv.wait(lk, [&] { return !in->buf.empty() || in->writers == 0 || self_->killed; });
  // A kill wins over input still buffered. The empty result thus means end of input, a kill or no
  // pipe; killed() tells them apart.
  if (self_->killed) return {};
  std::string got = in->buf.substr(0, max);
  in->buf.erase(0, got.size());
  world_->cv.notify_all();
  return got;
}

namespace {

// Writes in pieces as room appears: 100000 bytes into an empty pipe go in as 65536 first, the
// other 34464 as the reader drains it. False can therefore follow a partial write.
bool write_pipe(FakeWorld& w, FakeMember& self, FakePipe* pipe, std::string_view bytes) {
  if (!pipe) return true;
  std::unique_lock lk(w.mu);
  while (!bytes.empty()) {
    w.cv.wait(lk, [&] { return pipe->buf.size() < PIPE_CAPACITY || pipe->readers == 0 || self.killed; });
    if (self.killed || pipe->readers == 0) return false;
    size_t k = std::min(bytes.size(), PIPE_CAPACITY - pipe->buf.size());
    pipe->buf.append(bytes.substr(0, k));
    bytes.remove_prefix(k);
    w.cv.notify_all();
  }
  return true;
}

}  // namespace

bool FakeProcessIo::write_stdout(std::string_view bytes) {
  return write_pipe(*world_, *self_, self_->out.get(), bytes);
}
bool FakeProcessIo::write_stderr(std::string_view bytes) {
  return write_pipe(*world_, *self_, self_->err.get(), bytes);
}

bool FakeProcessIo::killed() const {
  std::lock_guard lk(world_->mu);
  return self_->killed;
}

void FakeProcessIo::wait_killed() {
  std::unique_lock lk(world_->mu);
  world_->cv.wait(lk, [&] { return self_->killed; });
}

int FakeProcessIo::start_in_group(FakeProgram program) {
  std::lock_guard lk(world_->mu);
  ProcessLaunch launch{.argv = argv_, .cwd = cwd_};
  // The new member shares this one's streams, so the parent sees the end of output only after both
  // have ended.
  return world_->start_locked(std::move(program), launch, env_, *self_, false);
}

int FakeProcessIo::start_outside_group(FakeProgram program) {
  std::lock_guard lk(world_->mu);
  ProcessLaunch launch{.argv = argv_, .cwd = cwd_};
  FakeMember like = *self_;
  // Out of reach of the parent's kill(), yet still holding the shared pipes open.
  like.group = 0;
  return world_->start_locked(std::move(program), launch, env_, like, false);
}

namespace {

class FakeChild : public ChildProcess {
 public:
  FakeChild(std::shared_ptr<FakeWorld> world, std::shared_ptr<FakeChildState> st)
      : w_(std::move(world)), st_(std::move(st)) {}

  ~FakeChild() override {
    // An unfinished child is killed and waited for unless it was launched to be left running. In
    // that case it goes on, but finds its input ended and its piped output without the parent as
    // reader.
    if (!try_wait() && !st_->leave_running) {
      kill();
      wait();
    }
    close_stdin();
    std::lock_guard lk(w_->mu);
    if (st_->out) --st_->out->readers;
    if (st_->err) --st_->err->readers;
    w_->cv.notify_all();
  }

  Result<void> write_stdin(std::string_view bytes) override {
    std::unique_lock lk(w_->mu);
    auto& in = st_->in;
    if (!in || st_->in_closed) return fail("子进程的标准输入已关闭");
    while (!bytes.empty()) {
      w_->cv.wait(lk, [&] { return in->buf.size() < PIPE_CAPACITY || in->readers == 0 || st_->stopped; });
      if (st_->stopped) return fail(std::string(PROCESS_STOPPED));
      if (in->readers == 0) return fail(errno_error("写入子进程输入失败", EPIPE));
      size_t k = std::min(bytes.size(), PIPE_CAPACITY - in->buf.size());
      in->buf.append(bytes.substr(0, k));
      bytes.remove_prefix(k);
      w_->cv.notify_all();
    }
    return {};
  }

  void close_stdin() override {
    std::lock_guard lk(w_->mu);
    if (!st_->in || st_->in_closed) return;
    // The flag makes a second call harmless: the destructor calls this again, and the writer count
    // must drop just once.
    st_->in_closed = true;
    --st_->in->writers;
    w_->cv.notify_all();
  }

  Result<size_t> read_stdout(char* buf, size_t n) override { return read(st_->out.get(), buf, n); }
  Result<size_t> read_stderr(char* buf, size_t n) override { return read(st_->err.get(), buf, n); }

  std::optional<ExitStatus> try_wait() override {
    std::lock_guard lk(w_->mu);
    return st_->status;
  }
  ExitStatus wait() override {
    std::unique_lock lk(w_->mu);
    w_->cv.wait(lk, [&] { return st_->status.has_value(); });
    return *st_->status;
  }
  std::optional<ExitStatus> wait(const std::stop_token& stop) override {
    // Made before the lock is taken: a stop already requested runs it at once.
    std::stop_callback on_stop(stop, [w = w_.get()] {
      // Taking the lock keeps the notify from falling between the waiter's check of the stop and
      // its sleep, where it would be lost.
      std::lock_guard lk(w->mu);
      w->cv.notify_all();
    });
    // Declared after the callback so that it is released first: the callback's destructor waits
    // for a running callback, which needs this mutex.
    std::unique_lock lk(w_->mu);
    w_->cv.wait(lk, [&] { return st_->status.has_value() || stop.stop_requested(); });
    return st_->status;
  }
  void kill() override {
    std::lock_guard lk(w_->mu);
    if (st_->stopped) return;
    st_->stopped = true;
    // Also reaches group members that outlived their leader, as the leader's status is not looked
    // at.
    w_->kill_group_locked(st_->group);
  }

 private:
  Result<size_t> read(FakePipe* pipe, char* buf, size_t n) {
    if (!pipe) return size_t{0};
    std::unique_lock lk(w_->mu);
    // Zero bytes mean the end of the stream or a kill; what was buffered before the kill is still
    // handed out first.
    w_->cv.wait(lk, [&] { return !pipe->buf.empty() || pipe->writers == 0 || st_->stopped; });
    size_t k = std::min(n, pipe->buf.size());
    pipe->buf.copy(buf, k);
    pipe->buf.erase(0, k);
    w_->cv.notify_all();
    return k;
  }

  std::shared_ptr<FakeWorld> w_;
  std::shared_ptr<FakeChildState> st_;
};

}  // namespace

FakeProcesses::FakeProcesses() : world_(std::make_shared<FakeWorld>()) {}

FakeProcesses::~FakeProcesses() {
  // A program may start another one while its thread is being joined, so this repeats until no new
  // threads turn up. The join runs unlocked because a thread needs the mutex to record its exit.
  for (;;) {
    std::vector<Thread> threads;
    {
      std::lock_guard lk(world_->mu);
      world_->closing = true;
      for (auto& [id, m] : world_->members) m->killed = true;
      world_->cv.notify_all();
      threads.swap(world_->threads);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

Result<std::unique_ptr<ChildProcess>> FakeProcesses::spawn(const ProcessLaunch& launch) {
  std::lock_guard lk(world_->mu);
  // Recorded before the checks, so launches() also lists attempts that fail.
  world_->launches.push_back(launch);
  if (auto ok = check_launch(launch); !ok) return fail(ok.error());
  std::string name = launch.argv[0];
  // Both "/fake/bin/tool" and "tool" find the program added as "tool", so a path from find_program
  // can be spawned.
  if (name.starts_with(FAKE_BIN)) name.erase(0, std::string_view(FAKE_BIN).size());
  auto prog = world_->programs.find(name);
  if (prog == world_->programs.end()) {
    return fail(Error(std::string(PROCESS_START_FAILED), {launch.argv[0], "找不到该程序"}));
  }
  std::error_code ec;
  if (!launch.cwd.empty() && !std::filesystem::is_directory(launch.cwd, ec)) {
    return fail(Error(std::string(PROCESS_START_FAILED), {launch.cwd.string(), "工作目录不存在"}));
  }
  std::map<std::string, std::string> env;
  if (!launch.clean_env) env = world_->parent_env;
  // Removal comes before setting: a name in both lists ends up with the set value.
  for (const auto& n : launch.remove_env) env.erase(n);
  for (const auto& [n, v] : launch.set_env) env[n] = v;

  auto st = std::make_shared<FakeChildState>();
  st->leave_running = launch.leave_running;
  st->in = make_pipe(launch.in);
  st->out = make_pipe(launch.out);
  st->err = make_pipe(launch.err);
  // These count the parent's ends; start_locked adds the program's. A piped stdout thus starts
  // with one reader and one writer.
  if (st->in) st->in->writers = 1;
  if (st->out) st->out->readers = 1;
  if (st->err) st->err->readers = 1;
  FakeMember like;
  like.in = st->in;
  like.out = st->out;
  like.err = st->err;
  // The leader's thread records its exit under the lock held here, so it cannot
  // end before the state is in place.
  st->leader = world_->start_locked(prog->second, launch, std::move(env), like, true);
  st->group = st->leader;
  world_->children[st->leader] = st;
  return std::unique_ptr<ChildProcess>(std::make_unique<FakeChild>(world_, st));
}

std::vector<std::string> FakeProcesses::shell_command(const std::string& command) { return {"/bin/sh", "-c", command}; }

std::optional<std::filesystem::path> FakeProcesses::find_program(const std::string& name) {
  std::lock_guard lk(world_->mu);
  std::string n = name.starts_with(FAKE_BIN) ? name.substr(std::string_view(FAKE_BIN).size()) : name;
  if (!world_->programs.count(n)) return std::nullopt;
  return std::filesystem::path(FAKE_BIN + n);
}

void FakeProcesses::add_program(const std::string& name, FakeProgram program) {
  std::lock_guard lk(world_->mu);
  world_->programs[name] = std::move(program);
}

void FakeProcesses::set_parent_env(const std::string& name, const std::string& value) {
  std::lock_guard lk(world_->mu);
  world_->parent_env[name] = value;
}

std::vector<ProcessLaunch> FakeProcesses::launches() {
  std::lock_guard lk(world_->mu);
  return world_->launches;
}

bool FakeProcesses::wait_ended(int id, std::chrono::milliseconds timeout) {
  std::unique_lock lk(world_->mu);
  return world_->cv.wait_for(lk, timeout, [&] {
    // Ended members stay in the map, so a late call answers at once; an unknown id waits out the
    // time-out and gives false.
    auto it = world_->members.find(id);
    return it != world_->members.end() && it->second->ended;
  });
}

void FakeProcesses::kill_process(int id) {
  std::lock_guard lk(world_->mu);
  // Hits this one member; the rest of its group runs on.
  if (auto it = world_->members.find(id); it != world_->members.end()) it->second->killed = true;
  world_->cv.notify_all();
}

}  // namespace vorrel::platform::fake
