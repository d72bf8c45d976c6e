#pragma once
// The program as the task-library server sees it: packs are taken while the shared
// accept_web_tasks flag (the web_install setting) is on, the main window comes up
// at the cursor, and repaints go to the GUI.
#include <memory>

#include "app/model/shared_state.h"
#include "app/model/ui_message.h"
#include "app/threads/clip_consumer.h"
#include "websrv/host.h"
#include "websrv/submission.h"

namespace vorrel {

std::shared_ptr<TaskLibraryHost> make_task_library_host(std::shared_ptr<SharedState> shared,
                                                        std::shared_ptr<GuiContext> gui, SetWindowVisible show);

// Starts the server on its fixed loopback address for the site, handing packs to
// `submissions`; the result owns it (see TaskLibraryThread), none when its thread
// could not start (logged).
std::shared_ptr<void> start_program_task_library(SubmissionSender submissions, std::shared_ptr<SharedState> shared,
                                                 std::shared_ptr<GuiContext> gui, SetWindowVisible show);

}  // namespace vorrel
