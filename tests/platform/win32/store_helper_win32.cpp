// A child program of the store test: it writes or reads config.json and history.db
// in the data directory (VORREL_DATA_DIR) through the program's own code and the
// Windows key protection, as two starts of the program would.
//   write KEY TEXT   saves a configuration whose model holds KEY, stores TEXT as an entry
//   read             prints the model's key and the newest entry, one per line
#include <cstdio>
#include <string>

#include "base/hash.h"
#include "config/config.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/os_services.h"

int main(int argc, char** argv) {
  using namespace vorrel;
  if (argc < 2) return 2;
  std::string mode = argv[1];
  auto secret = platform::make_os_secret();
  const auto db_path = data_dir() / "history.db";
  if (mode == "write" && argc == 4) {
    Config c = default_config();
    c.models.at(0).api_key = argv[2];
    if (auto saved = save_config(c, *secret); !saved) {
      std::fprintf(stderr, "%s\n", saved.error().full_text().c_str());
      return 3;
    }
    auto db = open_db(db_path);
    if (!db) return 4;
    ClipItem item;
    item.kind = ItemKind::Text;
    item.content = argv[3];
    item.hash = sha256_hex(item.content);
    return db->insert_item(item) ? 0 : 5;
  }
  if (mode == "read") {
    Config c = load_config(*secret);
    auto db = open_db(db_path);
    if (!db) return 4;
    auto items = db->list_items("", 1);
    if (!items || items->empty() || c.models.empty()) return 5;
    std::printf("%s\n%s\n", c.models[0].api_key.c_str(), items->front().content.c_str());
    return 0;
  }
  return 2;
}
