#pragma once
// A file layer under SQLite that hands the database file's page writes to the system
// in runs: a big entry is written as one page per call otherwise (a 5 MB text: some
// 1,250 writes, each a system call that costs microseconds in a virtual machine).
// Nothing held back outlives a sync, a read, a size change or an unlock, so every
// other reader and every crash sees the file as SQLite wrote it at those points.
struct sqlite3_vfs;

namespace vorrel {

// The largest run of adjacent writes held before it goes to the file: SQLite's own
// file layer writes less than 128 kB in one call (it masks the length to 17 bits).
inline constexpr int COMBINED_WRITE_BYTES = (128 << 10) - (4 << 10);

// Registers (not as the default) a layer named `name` over `under`; true when it is
// registered, now or before. The name must outlive the process's use of SQLite.
bool register_combined_writes(const char* name, sqlite3_vfs* under);

// The layer open_db uses, over the system's default; null when it cannot be had.
const char* combined_writes_vfs();

}  // namespace vorrel
