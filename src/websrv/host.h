#pragma once
// What the task-library server needs from the program it runs in. The program
// implements it; the server knows nothing else of it.

namespace vorrel {

struct TaskLibraryHost {
  virtual ~TaskLibraryHost() = default;
  // Whether packs are taken now (the user can turn that off). Read on every request.
  virtual bool accepting_submissions() = 0;
  // Brings the main window up, where the waiting pack is shown.
  virtual void show_window() = 0;
  // Asks for a frame, so that a waiting pack is taken without other input.
  virtual void request_repaint() = 0;
};

}  // namespace vorrel
