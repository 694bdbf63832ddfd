// The supervisor's argument line: the input split at NUL bytes, program name
// first. Whatever the parse decides, a parsed line must carry exactly the
// arguments it was given.
#include <string>
#include <variant>
#include <vector>

#include "check.h"
#include "crash_recovery/registration.h"
#include "crash_recovery/supervisor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cr = crash_recovery;
  std::vector<std::string> args{"qelora-desktop"};
  std::string_view rest = fuzz::as_text(data, size);
  while (true) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  const cr::ParsedSupervisorArgs parsed = cr::parse_supervisor_args(args);
  if (const auto* error = std::get_if<cr::SupervisorArgsError>(&parsed)) {
    FUZZ_CHECK(!error->message.empty());
    FUZZ_CHECK(args[1] == cr::kSupervisorFlag);
  } else if (std::holds_alternative<cr::NotSupervisorMode>(parsed)) {
    FUZZ_CHECK(args.size() < 2 || args[1] != cr::kSupervisorFlag);
  } else {
    const auto& line = std::get<cr::SupervisorArgs>(parsed);
    FUZZ_CHECK(args.size() >= 9 && args[1] == cr::kSupervisorFlag && args[8] == "--");
    // The pid may carry a '+' and leading zeros; its digits are the number.
    std::string_view digits = args[2];
    if (digits.starts_with('+')) digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    FUZZ_CHECK(line.parent_pid != 0 && std::to_string(line.parent_pid) == digits);
    FUZZ_CHECK(line.intent_path == args[3] && line.history_path == args[4] && line.log_path == args[5] &&
               line.ready_path == args[6] && line.executable == args[7]);
    FUZZ_CHECK(line.relaunch_args == std::vector<std::string>(args.begin() + 9, args.end()));
  }
  return 0;
}
