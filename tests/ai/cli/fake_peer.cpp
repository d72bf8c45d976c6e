// The fake command-line peers of the session and run tests, one program for every
// system. It behaves as the peer its file is named after (the build copies it under
// each name, since a session starts its peer by program alone), or, named fake_peer,
// as argv[1] says. Pid files go into $FAKE_PEER_DIR.
//   bad_utf8          starts a child, writes a session id, then a line whose text is
//                     not UTF-8, then waits: only a kill ends it
//   closed_output     writes its pid, closes its output and error, starts a child, waits
//   crash_mid_line    ends with code 3 in the middle of a line
//   echo_stdin        copies its input to its output
//   flood             a line far over any sensible length, many ordinary lines, the
//                     line that counts, then a lot on its error stream
//   hang              writes its pid, prints a little, starts a child, waits
//   leaves_child      starts a child that holds its output open, answers and ends
//   output_then_fail  plain output with an invalid byte, $FAKE_STDERR on its error
//                     stream, exit code $FAKE_EXIT
//   rejects_options   names its first argument as an unknown option on its error
//                     stream and ends with code 2
//   print OUT ERR N   writes OUT and ERR (with \n and \xHH escapes), ends with code N
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The argument that makes the program the waiting child of another mode.
const std::string CHILD_ARG = "--fake-peer-child";

#ifdef _WIN32
using Stream = DWORD;
const Stream TO_STDOUT = STD_OUTPUT_HANDLE;
const Stream TO_STDERR = STD_ERROR_HANDLE;

void put(Stream s, const std::string& bytes) {
  HANDLE h = GetStdHandle(s);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0)
      ExitProcess(3);
    done += n;
  }
}

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<std::string> arguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  return out;
}

std::filesystem::path self_path() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return self;
}

std::filesystem::path env_path(const char* name) {
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* v = _wgetenv(wide.c_str());
  return v ? std::filesystem::path(v) : std::filesystem::path();
}

unsigned long own_pid() { return GetCurrentProcessId(); }

[[noreturn]] void wait_forever() {
  for (;;) Sleep(INFINITE);
}

// A child that waits until killed, holding our standard streams (it inherits them).
unsigned long start_child() {
  std::wstring self = self_path().wstring();
  std::wstring cmd = L"\"" + self + L"\" " + std::wstring(CHILD_ARG.begin(), CHILD_ARG.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 1);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    ExitProcess(3);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

// Output and error closed, the null device in their place for what starts later.
void close_outputs() {
  CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
  CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  SetStdHandle(STD_OUTPUT_HANDLE, null);
  SetStdHandle(STD_ERROR_HANDLE, null);
}

std::string read_some_input() {
  char buf[65536];
  DWORD n = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr)) return {};
  return std::string(buf, n);
}
#else
using Stream = int;
const Stream TO_STDOUT = 1;
const Stream TO_STDERR = 2;

void put(Stream s, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(s, bytes.data() + done, bytes.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

std::vector<std::string> program_arguments;
std::vector<std::string> arguments() { return program_arguments; }

std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::filesystem::path(v) : std::filesystem::path();
}

unsigned long own_pid() { return static_cast<unsigned long>(getpid()); }

[[noreturn]] void wait_forever() {
  for (;;) pause();
}

// A child in our process group that waits until killed, holding our standard streams.
unsigned long start_child() {
  pid_t pid = fork();
  if (pid < 0) _exit(3);
  if (pid == 0) wait_forever();
  return static_cast<unsigned long>(pid);
}

void close_outputs() {
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  close(null);
}

std::string read_some_input() {
  char buf[65536];
  ssize_t n = read(0, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}
#endif

void write_pid_file(const char* name, unsigned long pid) {
  std::ofstream(env_path("FAKE_PEER_DIR") / name) << pid << '\n';
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// \n, \\ and \xHH in a text given as an argument.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
    } else if (s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (s[i + 1] == 'x' && i + 3 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i + 1];
      ++i;
    }
  }
  return out;
}

int run(const std::string& mode, const std::vector<std::string>& args) {
  if (mode == "bad_utf8") {
    write_pid_file("child", start_child());
    put(TO_STDOUT, "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-1\"}\n");
    put(TO_STDOUT, "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\xff\xfe\"}]}}\n");
    wait_forever();
  }
  if (mode == "closed_output") {
    write_pid_file("pid", own_pid());
    close_outputs();
    write_pid_file("child", start_child());
    wait_forever();
  }
  if (mode == "crash_mid_line") {
    put(TO_STDOUT,
        "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-2\"}\n{\"type\":\"assistant\",\"message\":{"
        "\"con");
    return 3;
  }
  if (mode == "echo_stdin") {
    for (std::string piece; !(piece = read_some_input()).empty();) put(TO_STDOUT, piece);
    return 0;
  }
  if (mode == "flood") {
    put(TO_STDOUT, std::string(17000000, 'a') + "\n");
    std::string lines;
    for (int i = 0; i < 20000; ++i)
      lines += "{\"type\":\"system\",\"subtype\":\"api_retry\",\"attempt\":" + std::to_string(i) + "}\n";
    put(TO_STDOUT, lines);
    put(TO_STDOUT, "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"after-flood\"}\n");
    put(TO_STDERR, std::string(3000000, 'e'));
    return 0;
  }
  if (mode == "hang") {
    write_pid_file("pid", own_pid());
    put(TO_STDOUT, "working\n");
    write_pid_file("child", start_child());
    wait_forever();
  }
  if (mode == "leaves_child") {
    write_pid_file("child", start_child());
    put(TO_STDOUT, "the answer\n");
    return 0;
  }
  if (mode == "output_then_fail") {
    put(TO_STDOUT,
        "  first\n\xff"
        "bad\nsecond  \n");
    put(TO_STDERR, env_text("FAKE_STDERR"));
    return std::atoi(env_text("FAKE_EXIT").c_str());
  }
  if (mode == "rejects_options") {
    put(TO_STDERR, "unknown option " + (args.empty() ? std::string() : args[0]) + "\n");
    return 2;
  }
  if (mode == "print" && args.size() == 3) {
    put(TO_STDOUT, unescape(args[0]));
    put(TO_STDERR, unescape(args[1]));
    return std::atoi(args[2].c_str());
  }
  put(TO_STDERR, "fake_peer: unknown mode " + mode + "\n");
  return 125;
}

}  // namespace

#ifdef _WIN32
int main() {  // the arguments are read from the wide command line
#else
int main(int argc, char** argv) {
  program_arguments.assign(argv, argv + argc);
#endif
  std::vector<std::string> args = arguments();
  if (args.empty()) return 2;
  if (args.size() == 2 && args[1] == CHILD_ARG) wait_forever();
  std::string mode = std::filesystem::path(args[0]).stem().string();
  args.erase(args.begin());
  if (mode == "fake_peer") {
    if (args.empty()) return 2;
    mode = args[0];
    args.erase(args.begin());
  }
  return run(mode, args);
}
