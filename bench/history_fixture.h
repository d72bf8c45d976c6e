#pragma once
// A history.db shaped like a long-used one: `n` text entries of copied-paragraph
// length, one in a hundred holding "needle", one in 5,000 pinned, one second apart.
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/hash.h"
#include "db/db.h"

namespace vorrel::bench {

inline const char* const WORDS[] = {"剪贴板", "history", "entry", "的",       "summary", "https://example.com/page",
                                    "翻译",   "report",  "data",  "会议纪要", "alpha",   "beta",
                                    "gamma",  "文件",    "image", "result"};

// Text like a copied paragraph, 60 to 300 bytes.
inline std::string sample_text(std::mt19937& rng, int64_t i) {
  std::string s;
  std::uniform_int_distribution<size_t> word(0, std::size(WORDS) - 1), len(8, 40);
  for (size_t n = len(rng), k = 0; k < n; ++k) {
    s += WORDS[word(rng)];
    s += ' ';
  }
  if (i % 100 == 0) s += "needle ";
  s += std::to_string(i);
  return s;
}

inline void fill_history(Db& db, int64_t n) {
  std::mt19937 rng(42);
  sqlite3* c = db.handle();
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "INSERT INTO items(kind, content, hash, pinned, created_at) VALUES('text', ?1, ?2, ?3, ?4)", -1,
                     &st, nullptr);
  for (int64_t i = 0; i < n; ++i) {
    std::string text = sample_text(rng, i);
    std::string hash = sha256_hex(text);
    sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, i % 5000 == 0 ? 1 : 0);
    sqlite3_bind_int64(st, 4, 1'700'000'000 + i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace vorrel::bench
