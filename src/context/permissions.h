#pragma once
// The command permission set: which desktop commands a page may call, decided
// per window label and per page before the dispatcher sees a call.
//
// The application declares one permission, `desktop-commands`, listing the
// desktop commands; the shell's command table names them, and the composition
// root hands its names over when the set is built. Each command carries two
// grants resolved then: the program's own pages, and https pages of the
// product web origin, both for window "main". Capabilities added at run time grant a permission to
// one further origin. Nothing else is granted: the shell's component commands
// (notification, updater, opener, window state, ...) are refused for every page.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/slot.h"
#include "base/url/url.h"
#include "context/patterns.h"

namespace context {

// A permission of the application's manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands;  // in manifest order
};

// A grant added at run time, e.g. the loopback web address's.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window-label globs
  std::string origin;                // ASCII serialisation, e.g. "http://localhost:1420"
  std::string permission;            // a permission identifier of the manifest
};

// Where a grant's pages come from.
struct LocalPages {};  // pages served from the compiled-in launcher assets
struct RemoteOrigin {
  std::string origin;       // exact ASCII origin of a run-time capability
  std::string capability;   // its identifier
};
using GrantContext = std::variant<LocalPages, UrlPattern, RemoteOrigin>;

struct Grant {
  std::vector<WindowPattern> windows;
  GrantContext pages;

  bool matches(std::string_view window_label, const base::url::Url& page) const;
};

class PermissionSet {
 public:
  // The application's resolved set: `desktop-commands` listing `commands` in
  // their order, each with the local grant and the grant for
  // `web_origin_pattern` (the product web origin). Fails only when a pattern
  // does not compile.
  static base::Result<PermissionSet> create(std::string_view web_origin_pattern,
                                            std::span<const std::string_view> commands);

  PermissionSet(PermissionSet&&) noexcept;
  PermissionSet& operator=(PermissionSet&&) noexcept;
  ~PermissionSet();

  // Any thread. Looks the command up and tests its grants against the window
  // holding the calling page and that page's URL. A lock that an earlier holder
  // left by an exception refuses every call: a permission check fails closed.
  bool admits(std::string_view command, std::string_view window_label,
              const base::url::Url& page_url) const;

  // Any thread, under the set's lock. Grants the capability's permission to its
  // windows on its origin. Fails, changing nothing, for an unknown permission,
  // an origin that is not the serialisation of a tuple origin, or a window
  // pattern that does not compile.
  base::Status add_capability(const Capability& capability);

  // The application's own permissions (one: `desktop-commands`).
  std::vector<Permission> permissions() const;
  // The grants of one command, in order; empty for a command no grant names.
  std::vector<Grant> grants(std::string_view command) const;

 private:
  struct State;
  explicit PermissionSet(std::unique_ptr<base::Slot<State>> state);

  // Behind a pointer so the set can move into the context; the lock never moves.
  std::unique_ptr<base::Slot<State>> m_state;
};

}  // namespace context
