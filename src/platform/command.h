#pragma once
// The page-to-host command channel as product code sees it: a call that the
// permission set has already admitted, with the means to answer it once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class App;
class Webview;

// Settles the page's promise. Exactly one of the two is called, once; calls
// after the first are ignored. Any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // json_text is the reply, already serialised (compact, keys in declaration order).
  virtual void resolve(std::string json_text) = 0;
  // Rejects with the message string itself as the reason.
  virtual void reject(std::string message) = 0;
};

struct CommandCall {
  std::string command;
  std::string window_label;
  nlohmann::json args;  // the argument object (an object, possibly empty)
  std::shared_ptr<Responder> responder;
  // The main frame's document the web view held when the call was handled
  // (Webview::document()): the caller, or a later document of its origin.
  std::uint64_t document = 0;
};

// Returns false to leave the call untaken; the channel then rejects with its
// own "command <name> not found". Main thread.
using CommandDispatcher = std::function<bool(App&, CommandCall&)>;

}  // namespace platform
