#pragma once
// A task pack handed to the program by the loopback task-library server, waiting
// for the user's confirmation in the install dialog.
#include <string>
#include <string_view>

#include "base/channel.h"
#include "config/library.h"

namespace vorrel {

// A pack waiting for the user: the request's Origin exactly as received (empty when
// none was sent) and the pack, at most MAX_SUBMISSION_ENTRIES tasks and rules.
struct TaskSubmission {
  std::string origin;
  LibraryPack pack;
};

using SubmissionSender = Sender<TaskSubmission>;
using SubmissionReceiver = Receiver<TaskSubmission>;

// The source a submission without an Origin is shown and logged under.
inline constexpr std::string_view LOCAL_SOURCE_LABEL = "本机程序";

}  // namespace vorrel
