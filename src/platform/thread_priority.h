#pragma once
// The share of the processors a thread gets beside the others.

namespace vorrel::platform {

// Lowers the calling thread's priority below the program's other threads, for work
// that may wait while they run (the encoding of a picture already read, while the
// next copy is read); the threads it starts from then on inherit it. Cannot be undone
// on the same thread. Any thread; a system that refuses leaves it as it was.
void run_this_thread_in_background();

}  // namespace vorrel::platform
