#include "platform/win32/process_win32.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>
#include <stop_token>

#include "base/fs.h"
#include "platform/paths.h"
#include "platform/win32/paths_win32.h"
#include "platform/win32/text_win32.h"

namespace vorrel::platform::win32 {

namespace fs = std::filesystem;

namespace {

Error launch_error(std::string cause) { return Error::with_cause(std::string(PROCESS_START_FAILED), std::move(cause)); }

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// Environment names are compared without case, as the system does.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return lower(a) < lower(b); }
};
using Environment = std::map<std::wstring, std::wstring, NoCase>;

Environment child_environment(const ProcessLaunch& launch) {
  Environment env;
  if (!launch.clean_env) {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
      std::wstring_view entry(e);
      // Entries such as "=C:=C:\x" (the per-drive folders) start with '='.
      size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      env[std::wstring(entry.substr(0, eq))] = std::wstring(entry.substr(eq + 1));
    }
    if (block) FreeEnvironmentStringsW(block);
  }
  for (const auto& name : launch.remove_env) env.erase(widen(name));
  for (const auto& [name, value] : launch.set_env) env[widen(name)] = widen(value);
  return env;
}

std::wstring environment_block(const Environment& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  // An empty block still needs its two terminating zeros.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool is_batch_file(const fs::path& p) {
  auto ext = lower(p.extension().wstring());
  return ext == L".cmd" || ext == L".bat";
}

bool is_command_interpreter(const fs::path& p) { return lower(p.filename().wstring()) == L"cmd.exe"; }

// A named pipe whose end of ours does overlapped I/O (anonymous pipes cannot, and
// overlapped I/O is what lets a kill wake a blocked read or write); the child's end
// is an ordinary inheritable handle.
struct StreamPipe {
  Handle ours, theirs;
};

Result<void> open_pipe(bool child_reads, StreamPipe& p) {
  static std::atomic<uint64_t> counter{0};
  std::wstring name = L"\\\\.\\pipe\\vorrel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  DWORD access =
      (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
  p.ours.reset(CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                64 * 1024, 64 * 1024, 0, nullptr));
  if (!p.ours) return fail(launch_error(win32_text(GetLastError())));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.theirs.reset(CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.theirs) return fail(launch_error(win32_text(GetLastError())));
  return {};
}

Result<void> open_stream(Stdio how, bool child_reads, StreamPipe& p) {
  if (how == Stdio::Pipe) return open_pipe(child_reads, p);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.theirs.reset(CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.theirs) return fail(launch_error(win32_text(GetLastError())));
  return {};
}

class Win32Child : public ChildProcess {
 public:
  Win32Child(Handle process, Handle job, Handle in, Handle out, Handle err, bool leave_running)
      : process_(std::move(process)),
        job_(std::move(job)),
        in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        leave_running_(leave_running) {}

  ~Win32Child() override {
    // A program left running keeps its job (made without kill-on-close): closing
    // the handles lets it go.
    if (!leave_running_ && !try_wait()) {
      kill();
      wait();
    }
  }

  Result<void> write_stdin(std::string_view bytes) override {
    if (!in_) return fail("子进程的标准输入已关闭");
    while (!bytes.empty()) {
      if (stopped_) return fail(std::string(PROCESS_STOPPED));
      auto part = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 20));
      auto done = transfer(in_.get(), const_cast<char*>(bytes.data()), part, true);
      if (!done) return fail(done.error());
      bytes.remove_prefix(*done);
    }
    return {};
  }

  void close_stdin() override { in_.reset(); }

  Result<size_t> read_stdout(char* buf, size_t n) override { return read_from(out_.get(), buf, n); }
  Result<size_t> read_stderr(char* buf, size_t n) override { return read_from(err_.get(), buf, n); }

  std::optional<ExitStatus> try_wait() override {
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    return status();
  }

  ExitStatus wait() override {
    WaitForSingleObject(process_.get(), INFINITE);
    return status();
  }

  std::optional<ExitStatus> wait(const std::stop_token& stop) override {
    if (!stop.stop_possible()) return wait();
    Handle stopped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE raw = stopped.get();
    std::stop_callback on_stop(stop, [raw] { SetEvent(raw); });
    HANDLE waits[2] = {process_.get(), raw};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return status();
    return try_wait();
  }

  void kill() override {
    {
      std::lock_guard lk(kill_mu_);
      if (killed_) return;
      killed_ = true;
    }
    // Before the kill: a read or write woken by the child's end must see it.
    stopped_ = true;
    // Every process of the job, also those the child started.
    TerminateJobObject(job_.get(), KILLED_EXIT_CODE);
    SetEvent(stop_event_.get());
  }

 private:
  ExitStatus status() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return {};
    // Windows has no signals: a process our kill ended counts as killed.
    if (killed_ && code == KILLED_EXIT_CODE) return {std::nullopt, 9};
    return {static_cast<int>(code), 0};
  }

  // One overlapped read or write, woken by a kill; the count moved, or an error.
  Result<DWORD> transfer(HANDLE h, char* buf, DWORD n, bool write) {
    OVERLAPPED ov{};
    Handle done_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = done_event.get();
    DWORD moved = 0;
    BOOL ok = write ? WriteFile(h, buf, n, nullptr, &ov) : ReadFile(h, buf, n, nullptr, &ov);
    DWORD e = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && e != ERROR_IO_PENDING) return fail(io_error(write, e));
    HANDLE waits[2] = {ov.hEvent, stop_event_.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
    // Waits for the I/O to finish (done or cancelled): the buffer is ours again.
    if (!GetOverlappedResult(h, &ov, &moved, TRUE)) {
      e = GetLastError();
      if (e == ERROR_OPERATION_ABORTED) {
        if (write) return fail(std::string(PROCESS_STOPPED));
        return moved;
      }
      return fail(io_error(write, e));
    }
    return moved;
  }

  static Error io_error(bool write, DWORD e) {
    return win32_error(write ? "写入子进程输入失败" : "读取子进程输出失败", e);
  }

  Result<size_t> read_from(HANDLE h, char* buf, size_t n) {
    if (!h || n == 0) return size_t{0};
    auto part = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
    if (stopped_) return read_buffered(h, buf, part);
    auto got = transfer(h, buf, part, false);
    if (!got) {
      // The writing end is closed: the end of the stream.
      return size_t{0};
    }
    if (*got == 0 && stopped_) return read_buffered(h, buf, part);
    return size_t{*got};
  }

  // After a kill: what is in the pipe already, then the end.
  Result<size_t> read_buffered(HANDLE h, char* buf, DWORD n) {
    DWORD available = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) || available == 0) return size_t{0};
    auto got = transfer(h, buf, std::min(n, available), false);
    return got ? size_t{*got} : size_t{0};
  }

  Handle process_, job_;
  Handle in_, out_, err_;
  Handle stop_event_;
  std::atomic<bool> stopped_{false};
  std::mutex kill_mu_;
  std::atomic<bool> killed_{false};
  const bool leave_running_;
};

bool needs_quotes(const std::wstring& arg) { return arg.empty() || arg.find_first_of(L" \t\n\v\"") != arg.npos; }

}  // namespace

std::wstring quote_argument(const std::wstring& arg) {
  if (!needs_quotes(arg)) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: doubled there, and the quote escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

Result<std::wstring> command_line(const fs::path& program, const std::vector<std::string>& argv) {
  if (is_command_interpreter(program) && argv.size() == 3 && lower(widen(argv[1])) == L"/c") {
    return quote_argument(program.wstring()) + L" /c " + widen(argv[2]);
  }
  const bool batch = is_batch_file(program);
  std::wstring line = quote_argument(program.wstring());
  if (batch) {
    // The command interpreter runs a batch file: /d skips AutoRun commands, /v:off
    // keeps '!' plain, /s takes the quoted rest of the line as it is.
    line = L"cmd.exe /d /v:off /s /c \"" + line;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    std::wstring arg = widen(argv[i]);
    if (batch) {
      // The interpreter expands '%' and '!' even inside double quotes, a '"' or a
      // line break ends the quoting, and interpreters differ in how they take the
      // quoted &|<>^(): an argument with any of them is refused, as no escape is
      // safe with every interpreter.
      if (arg.find_first_of(L"%!\"\r\n&|<>^()") != arg.npos)
        return fail(launch_error("批处理程序的参数含有无法安全传递的字符（% ! \" & | < > ^ ( ) 或换行）"));
      std::wstring quoted = L"\"" + arg;
      // Doubled trailing backslashes keep the closing quote a quote for the program a
      // batch file hands its arguments to (npm's command shims run node with %*).
      size_t trailing = arg.size() - arg.find_last_not_of(L'\\') - 1;
      if (arg.find_last_not_of(L'\\') == std::wstring::npos) trailing = arg.size();
      quoted.append(trailing, L'\\');
      line += L" " + quoted + L"\"";
    } else {
      line += L" " + quote_argument(arg);
    }
  }
  if (batch) line += L"\"";
  return line;
}

Result<std::unique_ptr<ChildProcess>> Win32Processes::spawn(const ProcessLaunch& launch) {
  if (auto ok = check_launch(launch); !ok) return fail(ok.error());
  Environment env = child_environment(launch);

  const std::string& program = launch.argv[0];
  fs::path path;
  if (program.find_first_of("/\\") != std::string::npos) {
    std::error_code ec;
    path = fs::absolute(utf8_path(program), ec);
    if (ec) path = utf8_path(program);
  } else {
    auto it = env.find(L"PATH");
    auto found = it != env.end() ? search_programs_on(program, narrow(it->second)) : search_path_programs(program);
    if (found.empty()) return fail(Error(std::string(PROCESS_START_FAILED), {program, "找不到该程序"}));
    path = found.front();
  }
  if (!launch.cwd.empty()) {
    std::error_code ec;
    if (!fs::is_directory(launch.cwd, ec))
      return fail(Error(std::string(PROCESS_START_FAILED), {path_text(launch.cwd), "工作目录不存在"}));
  }
  auto line = command_line(path, launch.argv);
  if (!line) return fail(line.error());

  StreamPipe in, out, err;
  for (auto ok :
       {open_stream(launch.in, true, in), open_stream(launch.out, false, out), open_stream(launch.err, false, err)}) {
    if (!ok) return fail(ok.error());
  }

  // The tree ends with the job: on a kill, and when our last handle to it closes
  // (also when this process dies), unless the program is handed to the user. A
  // child may still leave the job on purpose (CREATE_BREAKAWAY_FROM_JOB), as a
  // process may leave its group on Linux.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(launch_error(win32_text(GetLastError())));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_BREAKAWAY_OK | (launch.leave_running ? 0 : JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Only the three stream handles are inherited, not every inheritable handle of
  // ours (one another thread makes for its own child meanwhile, say).
  HANDLE inherited[3] = {in.theirs.get(), out.theirs.get(), err.theirs.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                   UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                             nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.theirs.get();
  si.StartupInfo.hStdOutput = out.theirs.get();
  si.StartupInfo.hStdError = err.theirs.get();
  if (have_list) si.lpAttributeList = attrs;
  DWORD flags =
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  std::wstring block = environment_block(env);
  std::wstring cmd = *line;
  std::wstring cwd = launch.cwd.empty() ? std::wstring() : launch.cwd.wstring();
  // A batch file runs through the interpreter named in its command line.
  std::wstring app = is_batch_file(path) ? std::wstring() : path.wstring();
  PROCESS_INFORMATION pi{};
  BOOL created = CreateProcessW(app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                                block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  DWORD create_error = created ? ERROR_SUCCESS : GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  if (!created) return fail(Error(std::string(PROCESS_START_FAILED), {program, win32_text(create_error)}));
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Suspended until it is in the job, so that nothing it starts is outside it.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD e = GetLastError();
    TerminateProcess(process.get(), KILLED_EXIT_CODE);
    return fail(Error(std::string(PROCESS_START_FAILED), {program, win32_text(e)}));
  }
  ResumeThread(thread.get());
  auto child = std::make_unique<Win32Child>(std::move(process), std::move(job), std::move(in.ours), std::move(out.ours),
                                            std::move(err.ours), launch.leave_running);
  return std::unique_ptr<ChildProcess>(std::move(child));
}

std::vector<std::string> Win32Processes::shell_command(const std::string& command) { return {"cmd", "/c", command}; }

std::optional<fs::path> Win32Processes::find_program(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  if (name.find_first_of("/\\") != std::string::npos) {
    fs::path p = utf8_path(name);
    std::vector<fs::path> candidates = {p};
    for (const auto& ext : program_extensions()) {
      fs::path with = p;
      with += ext;
      candidates.push_back(with);
    }
    for (const auto& c : candidates) {
      if (!is_program_file(c)) continue;
      std::error_code ec;
      auto abs = fs::absolute(c, ec);
      return ec ? c : abs;
    }
    return std::nullopt;
  }
  auto found = search_path_programs(name);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace vorrel::platform::win32
