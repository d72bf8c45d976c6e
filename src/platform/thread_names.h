#pragma once
// Thread names on this system (the names base gives its threads, seen in debuggers
// and `top -H`).

namespace vorrel::platform {

// Makes base name every thread it starts from now on; each factory of a whole set of
// services calls it. Any thread, any number of times.
void install_thread_names();

}  // namespace vorrel::platform
