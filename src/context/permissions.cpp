/*
 * Holds the command permission set behind a lock and answers, per command, whether a page in a
 * given window may call it. create builds the single desktop-commands permission and gives each
 * listed command two grants for the main window: one for the launcher pages and one for the web
 * origin pattern. add_capability appends a RemoteOrigin grant to every command of a named
 * permission. admits looks the command up and accepts when any of its grants matches both the
 * window label and the page. permissions and grants return copies, so callers never hold
 * references into the locked state.
 */
#include "context/permissions.h"

#include <algorithm>
#include <map>

#include "context/app_page.h"
#include "context/values.h"

namespace context {

// std::less<> on allowed lets find take the string_view command passed to admits and grants
// without first building a std::string.
struct PermissionSet::State {
  std::vector<Permission> permissions;
  // Keyed by command name; iterates in name order.
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
};

namespace {

constexpr std::string_view kLockUnavailable = "Command permission set lock is unavailable";

// LocalPages defers to is_app_page_url. A UrlPattern compares protocol, hostname and port. A
// RemoteOrigin needs the page's serialised origin to equal the stored one exactly.
bool pages_match(const GrantContext& pages, const base::url::Url& page) {
  if (std::holds_alternative<LocalPages>(pages)) return is_app_page_url(page);
  if (const auto* pattern = std::get_if<UrlPattern>(&pages)) return pattern->matches(page);
  // An opaque origin serialises as "null"; add_capability never stores that,
  // so a capability cannot match every opaque page.
  return page.origin() == std::get<RemoteOrigin>(pages).origin;
}

}  // namespace

// A grant applies only when some window pattern matches the label and its pages match too. An
// empty windows list matches no window, so such a grant admits nothing.
bool Grant::matches(std::string_view window_label, const base::url::Url& page) const {
  const bool window_matches = std::any_of(windows.begin(), windows.end(), [&](const WindowPattern& w) {
    return w.matches(window_label);
  });
  return window_matches && pages_match(pages, page);
}

PermissionSet::PermissionSet(std::unique_ptr<base::Slot<State>> state) : m_state(std::move(state)) {}
PermissionSet::PermissionSet(PermissionSet&&) noexcept = default;
PermissionSet& PermissionSet::operator=(PermissionSet&&) noexcept = default;
PermissionSet::~PermissionSet() = default;

// With no commands the loop never runs, no pattern is compiled, and create succeeds whatever
// web_origin_pattern holds.
base::Result<PermissionSet> PermissionSet::create(std::string_view web_origin_pattern,
                                                  std::span<const std::string_view> commands) {
  State state;
  Permission desktop{std::string(kDesktopCommandsPermission), {}};
  for (std::string_view command : commands) desktop.commands.emplace_back(command);

  // Each command gets its own compiled patterns, as the shell resolves them:
  // two window patterns and one URL pattern.
  for (const std::string& command : desktop.commands) {
    // kMainWindowLabel holds none of the characters WindowPattern refuses, so only the URL pattern
    // can make create fail here.
    auto local_window = WindowPattern::compile(kMainWindowLabel);
    if (!local_window) return base::fail(local_window.error());
    auto remote_window = WindowPattern::compile(kMainWindowLabel);
    if (!remote_window) return base::fail(remote_window.error());
    auto remote_pages = UrlPattern::compile(web_origin_pattern);
    if (!remote_pages) return base::fail(remote_pages.error());

    std::vector<Grant> grants;
    grants.push_back(Grant{{std::move(*local_window)}, LocalPages{}});
    grants.push_back(Grant{{std::move(*remote_window)}, std::move(*remote_pages)});
    // emplace keeps the first entry for a repeated command name. The repeat's grants are dropped,
    // while desktop.commands still lists the name twice.
    state.allowed.emplace(command, std::move(grants));
  }
  state.permissions.push_back(std::move(desktop));
  return PermissionSet(std::make_unique<base::Slot<State>>(std::move(state)));
}

bool PermissionSet::admits(std::string_view command, std::string_view window_label,
                           const base::url::Url& page_url) const {
  auto state = m_state->lock();
  if (state.poisoned()) return false;
  // A command missing from allowed, such as any shell component command, is refused outright.
  const auto found = state->allowed.find(command);
  if (found == state->allowed.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const Grant& grant) { return grant.matches(window_label, page_url); });
}

base::Status PermissionSet::add_capability(const Capability& capability) {
  // Everything that can fail is checked before the set is touched.
  const auto origin = base::url::Url::parse(capability.origin);
  if (!origin || origin->origin() == "null" || origin->origin() != capability.origin) {
    return base::fail("Capability " + capability.identifier + " has an invalid origin: " +
                      capability.origin);
  }
  std::vector<WindowPattern> windows;
  for (const std::string& window : capability.windows) {
    auto pattern = WindowPattern::compile(window);
    if (!pattern) return base::fail(pattern.error());
    windows.push_back(std::move(*pattern));
  }

  // The lock is taken only after parsing and compiling, so that work never runs under it.
  auto state = m_state->lock();
  if (state.poisoned()) return base::fail(std::string(kLockUnavailable));
  const auto permission =
      std::find_if(state->permissions.begin(), state->permissions.end(),
                   [&](const Permission& p) { return p.identifier == capability.permission; });
  if (permission == state->permissions.end()) {
    return base::fail("Capability " + capability.identifier + " names unknown permission " +
                      capability.permission);
  }

  // Build the new grant lists aside and swap them in, so an allocation failure
  // part-way leaves the set as it was.
  std::vector<std::pair<std::vector<Grant>*, std::vector<Grant>>> updated;
  for (const std::string& command : permission->commands) {
    // operator[] adds an empty list for a command with no grants yet. The stored pointer stays
    // valid because later std::map insertions never move existing nodes.
    std::vector<Grant>& current = state->allowed[command];
    std::vector<Grant> next = current;
    // windows is copied rather than moved because every command of the permission needs the same
    // list.
    next.push_back(Grant{windows, RemoteOrigin{capability.origin, capability.identifier}});
    updated.emplace_back(&current, std::move(next));
  }
  // vector::swap does not throw, so once this loop starts every command is updated.
  for (auto& [current, next] : updated) current->swap(next);
  return base::ok();
}

std::vector<Permission> PermissionSet::permissions() const {
  auto state = m_state->lock();
  return state->permissions;
}

std::vector<Grant> PermissionSet::grants(std::string_view command) const {
  auto state = m_state->lock();
  const auto found = state->allowed.find(command);
  if (found == state->allowed.end()) return {};
  return found->second;
}

}  // namespace context
