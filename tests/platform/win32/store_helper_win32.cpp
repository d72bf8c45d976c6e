// A child program of the store test: it writes or reads config.json and history.db
// in the data directory (VORREL_DATA_DIR) through the program's own code and the
// Windows key protection, as two starts of the program would.
//   write KEY TEXT   saves a configuration whose model holds KEY, stores TEXT as an entry
//   read             prints the model's key and the newest entry, one per line
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/hash.h"
#include "config/config.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/os_services.h"
#include "platform/win32/text_win32.h"

int main() {
  using namespace vorrel;
  // The arguments in UTF-8: the C runtime's argv is in the ANSI code page.
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(platform::win32::narrow(wargv[i]));
  if (args.size() < 2) return 2;
  auto secret = platform::make_os_secret();
  const auto db_path = data_dir() / "history.db";
  if (args[1] == "write" && args.size() == 4) {
    Config c = default_config();
    c.models.at(0).api_key = args[2];
    if (auto saved = save_config(c, *secret); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().full_text().c_str());
      return 3;
    }
    auto db = open_db(db_path);
    if (!db) return 4;
    ClipItem item;
    item.kind = ItemKind::Text;
    item.content = args[3];
    item.hash = sha256_hex(item.content);
    return db->insert_item(item) ? 0 : 5;
  }
  if (args[1] == "read") {
    Config c = load_config(*secret);
    auto db = open_db(db_path);
    if (!db) return 4;
    auto items = db->list_items("", 1);
    if (!items || items->empty() || c.models.empty()) return 5;
    std::string out = c.models[0].api_key + "\n" + items->front().content + "\n";
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
    return n == out.size() ? 0 : 6;
  }
  return 2;
}
