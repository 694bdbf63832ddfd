#include "platform/gtk/tray.h"

#include <set>

#include "platform/gtk/gobject.h"
#include "platform/gtk/main_queue.h"

namespace platform::gtk {

namespace {
base::Status main_thread_only() {
  if (is_main_thread()) return base::ok();
  return base::fail("tray operations must run on the main thread");
}
}  // namespace

base::Result<bool> MemoryMenuItem::is_checked() const {
  if (m_spec.kind != MenuItemSpec::Kind::Check) return base::fail("menu item " + m_spec.id + " is not a check item");
  return m_spec.checked;
}

base::Status MemoryMenuItem::set_checked(bool checked) {
  if (auto s = main_thread_only(); !s) return s;
  if (m_spec.kind != MenuItemSpec::Kind::Check) return base::fail("menu item " + m_spec.id + " is not a check item");
  m_spec.checked = checked;
  return base::ok();
}

base::Status MemoryMenuItem::set_enabled(bool enabled) {
  if (auto s = main_thread_only(); !s) return s;
  m_spec.enabled = enabled;
  return base::ok();
}

base::Result<std::shared_ptr<MemoryMenu>> MemoryMenu::create(std::vector<MenuItemSpec> items) {
  std::set<std::string> ids;
  auto menu = std::shared_ptr<MemoryMenu>(new MemoryMenu());
  for (auto& spec : items) {
    if (spec.id.empty()) return base::fail("menu item ids must not be empty");
    if (!ids.insert(spec.id).second) return base::fail("duplicate menu item id " + spec.id);
    menu->m_items.push_back(std::make_shared<MemoryMenuItem>(std::move(spec)));
  }
  return menu;
}

base::Status LocalTrayIcon::set_menu(std::shared_ptr<Menu> menu) {
  if (auto s = main_thread_only(); !s) return s;
  m_menu = std::move(menu);
  return base::ok();
}

base::Status LocalTrayIcon::set_tooltip(std::optional<std::string> text) {
  if (auto s = main_thread_only(); !s) return s;
  m_tooltip = std::move(text);
  return base::ok();
}

void LocalTrayIcon::activate_item(const std::string& item_id) {
  if (m_on_menu_event) guarded("tray menu handler", [&] { m_on_menu_event(item_id); });
}

void LocalTrayIcon::click() {
  if (m_on_left_click) guarded("tray click handler", [&] { m_on_left_click(); });
}

}  // namespace platform::gtk
