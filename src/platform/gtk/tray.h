#pragma once
// Tray menus and icons. Menus and items are plain objects the program reads
// and changes; the icon keeps its menu, tooltip and handlers but is not yet
// exported to the desktop (no StatusNotifierItem on the session bus yet).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace platform::gtk {

class MemoryMenuItem final : public MenuItem {
 public:
  explicit MemoryMenuItem(MenuItemSpec spec) : m_spec(std::move(spec)) {}
  std::string id() const override { return m_spec.id; }
  std::string text() const { return m_spec.text; }
  MenuItemSpec::Kind kind() const { return m_spec.kind; }
  base::Result<bool> is_checked() const override;
  base::Result<bool> is_enabled() const override { return m_spec.enabled; }
  base::Status set_checked(bool checked) override;
  base::Status set_enabled(bool enabled) override;

 private:
  MenuItemSpec m_spec;
};

class MemoryMenu final : public Menu {
 public:
  // Fails for an empty or repeated item id.
  static base::Result<std::shared_ptr<MemoryMenu>> create(std::vector<MenuItemSpec> items);
  std::vector<std::shared_ptr<MenuItem>> items() const override { return m_items; }

 private:
  std::vector<std::shared_ptr<MenuItem>> m_items;
};

class LocalTrayIcon final : public TrayIcon {
 public:
  LocalTrayIcon(std::string id, std::shared_ptr<Menu> menu,
                std::function<void(const std::string&)> on_menu_event, std::function<void()> on_left_click)
      : m_id(std::move(id)),
        m_menu(std::move(menu)),
        m_on_menu_event(std::move(on_menu_event)),
        m_on_left_click(std::move(on_left_click)) {}

  std::string id() const override { return m_id; }
  base::Status set_menu(std::shared_ptr<Menu> menu) override;
  base::Status set_tooltip(std::optional<std::string> text) override;

  std::shared_ptr<Menu> menu() const { return m_menu; }
  std::optional<std::string> tooltip() const { return m_tooltip; }
  // What the desktop's clicks will call once the icon is exported.
  void activate_item(const std::string& item_id);
  void click();

 private:
  std::string m_id;
  std::shared_ptr<Menu> m_menu;
  std::optional<std::string> m_tooltip;
  std::function<void(const std::string&)> m_on_menu_event;
  std::function<void()> m_on_left_click;
};

}  // namespace platform::gtk
