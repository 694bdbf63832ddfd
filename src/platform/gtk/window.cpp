/*
 * Runs one GTK toplevel window holding one GtkWebviewImpl. create builds the window, its CSS
 * background, the web view, its signals, the first page and the theme, and destroys everything
 * again if any step fails. delete-event asks the close handler and may veto. destroy marks the
 * window closed, closes the view and reports closed once. configure-event and window-state-event
 * keep the cached geometry current, so capture_record still has a size and position after the
 * window is hidden. apply_record restores saved state, fitted to the monitors present now.
 */
#include "platform/gtk/window.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "platform/gtk/app_scheme.h"
#include "platform/gtk/main_queue.h"
#include "platform/thread_check.h"

namespace platform::gtk {

namespace {

// Saturates instead of wrapping, so a record width of 3000000000 becomes INT_MAX and never a
// negative int.
int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, INT_MAX)); }

// The work areas of the connected monitors (without panels and docks), the primary one first.
std::vector<ScreenArea> monitor_work_areas() {
  // The primary monitor goes first because fit_to_work_areas uses the first area when nothing
  // overlaps.
  std::vector<ScreenArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&](GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // Monitors that report an empty work area are left out.
    if (area.width > 0 && area.height > 0) areas.push_back({area.x, area.y, area.width, area.height});
  };
  if (primary) add(primary);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor && monitor != primary) add(monitor);
  return areas;
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(Host host, WindowConfig config)
    : m_host(std::move(host)), m_label(config.label), m_config(std::move(config)) {
  // A configured size of 0 or less becomes 1.
  m_width = std::max(m_config.width, 1);
  m_height = std::max(m_config.height, 1);
}

base::Result<std::shared_ptr<GtkWindowImpl>> GtkWindowImpl::create(Host host, WebKitWebContext* context,
                                                                   WindowConfig config) {
  // Uses new because the constructor is private.
  std::shared_ptr<GtkWindowImpl> window(new GtkWindowImpl(std::move(host), std::move(config)));
  if (auto s = window->build(context); !s) {
    window->m_host.closed = nullptr;  // never open: its end is no window closing
    // If the widget was already created, this runs on_destroy and so on_destroyed, which closes
    // the view.
    window->destroy();
    return base::fail(s.error());
  }
  return window;
}

base::Status GtkWindowImpl::build(WebKitWebContext* context) {
  // GTK owns toplevels; our own reference keeps the object valid after it is destroyed.
  m_window = Ref<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = GTK_WINDOW(m_window.get());
  gtk_window_set_title(win, m_config.title.c_str());
  gtk_window_set_default_size(win, m_width, m_height);
  gtk_window_set_resizable(win, m_config.resizable);
  gtk_window_set_decorated(win, m_config.decorations);
  // Geometry hints are set only when a minimum was configured.
  if (m_config.min_width > 0 || m_config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = m_config.min_width;
    hints.min_height = m_config.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  m_css = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
  const auto& bg = m_config.background;
  // The longest possible rule, "rgba(255, 255, 255, 1.0000)", fits easily. Alpha 128 gives 128 /
  // 255 = 0.5020.
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.4f); }", unsigned{bg.r},
                unsigned{bg.g}, unsigned{bg.b}, bg.a / 255.0);
  gtk_css_provider_load_from_data(m_css.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(m_window.get()), GTK_STYLE_PROVIDER(m_css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  // The page handlers are moved out of m_config, but on_close_requested is not, because on_delete
  // still reads it.
  GtkWebviewImpl::Setup setup{
      .label = m_label,
      .initialization_script = m_config.initialization_script,
      .background = m_config.background,
      .unanswered_load_limit = m_host.unanswered_load_limit,
      .failed_load_retry = m_host.failed_load_retry,
      // What happens in the page is the view's to report; the close handler stays here.
      .on_navigation = std::move(m_config.handlers.on_navigation),
      .on_new_window = std::move(m_config.handlers.on_new_window),
      .on_user_input = std::move(m_config.handlers.on_user_input),
      .on_page_load = std::move(m_config.handlers.on_page_load),
      .on_title_changed = std::move(m_config.handlers.on_title_changed),
      .on_any_page_load = m_host.on_any_page_load,
      .channel = m_host.channel,
  };
  // The channel is a copy of the host's, stamped with this window's label.
  setup.channel.gate.window_label = m_label;
  auto webview = GtkWebviewImpl::create(context, std::move(setup));
  // create destroys the half-built window after this failure.
  if (!webview) return base::fail(webview.error());
  m_webview = std::move(*webview);
  GtkWidget* view = m_webview->widget();
  // Each handler gets a raw this. The connections live in m_signals, which on_destroyed and the
  // destructor clear.
  m_signals.emplace_back(m_window.get(), "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  m_signals.emplace_back(m_window.get(), "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  m_signals.emplace_back(m_window.get(), "window-state-event", G_CALLBACK(&GtkWindowImpl::on_window_state), this);
  // After GTK's own handler, so the size and position read there are the new ones.
  m_signals.emplace_back(m_window.get(), "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this,
                         SignalConnection::Order::AfterDefault);

  // A window that cannot be resized takes its content's size, not its default size.
  if (!m_config.resizable) gtk_widget_set_size_request(view, m_width, m_height);
  gtk_container_add(GTK_CONTAINER(win), view);
  // Only the view is shown here. The window itself waits for the visibility check below.
  gtk_widget_show(view);
  // The first page first: its web process starts while the theme loads.
  m_webview->load_first_page(resolve_page_url(m_config.url));
  // A failure here also leads create to destroy the window.
  if (auto s = set_theme(m_config.theme); !s) return s;
  if (m_config.visibility == Visibility::Visible) gtk_widget_show(m_window.get());
  return base::ok();
}

GtkWindowImpl::~GtkWindowImpl() {
  m_signals.clear();
  if (m_webview) m_webview->close();
  // Skipped once closed, because GTK has already destroyed the widget; m_window still holds the
  // retained reference.
  if (m_window && !m_closed) gtk_widget_destroy(m_window.get());
}

base::Status GtkWindowImpl::usable() const {
  // A window whose build never created a widget also counts as closed.
  if (m_closed || !m_window) return base::fail("window " + m_label + " is closed");
  return base::ok();
}

base::Status GtkWindowImpl::show() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  gtk_widget_show(m_window.get());
  return base::ok();
}

base::Status GtkWindowImpl::hide() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  // Geometry is read before hiding because track_geometry reads nothing once the window is
  // unmapped.
  track_geometry();
  gtk_widget_hide(m_window.get());
  return base::ok();
}

base::Status GtkWindowImpl::minimize() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  gtk_window_iconify(GTK_WINDOW(m_window.get()));
  return base::ok();
}

base::Status GtkWindowImpl::unminimize() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  gtk_window_deiconify(GTK_WINDOW(m_window.get()));
  return base::ok();
}

base::Status GtkWindowImpl::maximize() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  gtk_window_maximize(GTK_WINDOW(m_window.get()));
  return base::ok();
}

base::Status GtkWindowImpl::set_focus() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  // Presenting raises the window as well as focusing it.
  gtk_window_present(GTK_WINDOW(m_window.get()));
  return base::ok();
}

base::Status GtkWindowImpl::set_title(const std::string& title) {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  gtk_window_set_title(GTK_WINDOW(m_window.get()), title.c_str());
  return base::ok();
}

base::Status GtkWindowImpl::set_theme(Theme theme) {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  // GTK 3 prefers a dark variant per application, not per window. Setting
  // it reloads the whole theme (some 15 ms), even to the value it has.
  GtkSettings* settings = gtk_settings_get_default();
  const gboolean dark = theme == Theme::Dark ? TRUE : FALSE;
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  // Written only when the value changes, to avoid the full theme reload. The setting affects every
  // window of the application.
  if (current != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  return base::ok();
}

bool GtkWindowImpl::is_visible() const {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  return !m_closed && m_window && gtk_widget_get_visible(m_window.get());
}

base::Status GtkWindowImpl::request_close() {
  QEL_ASSERT_MAIN_THREAD(is_main_thread());
  if (auto s = usable(); !s) return s;
  // Emits delete-event like the close button, so on_delete and its veto apply.
  gtk_window_close(GTK_WINDOW(m_window.get()));
  return base::ok();
}

void GtkWindowImpl::destroy() {
  if (m_window && !m_closed) gtk_widget_destroy(m_window.get());  // runs on_destroy
}

// Runs only once: m_closed guards it, and exchange both empties closed and calls it at most once.
void GtkWindowImpl::on_destroyed() {
  if (m_closed) return;
  m_closed = true;
  if (m_webview) m_webview->close();
  m_signals.clear();
  if (auto closed = std::exchange(m_host.closed, nullptr)) closed(m_label);
}

// Returning TRUE stops GTK from destroying the window. If the handler throws, guarded yields FALSE
// and the window closes.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  return guarded("close handler", FALSE, [&]() -> gboolean {
    auto* w = static_cast<GtkWindowImpl*>(self);
    if (w->m_closed) return FALSE;
    // Keeps this object alive while the close handler and host.closing run.
    auto keep = w->shared_from_this();
    CloseDecision decision = CloseDecision::Close;
    if (w->m_config.handlers.on_close_requested) decision = w->m_config.handlers.on_close_requested(*w);
    if (decision == CloseDecision::Prevent) return TRUE;
    // Closing: its state must outlive the window for the save on exit.
    w->track_geometry();
    if (w->m_host.closing) w->m_host.closing(*w);
    return FALSE;
  });
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) noexcept {
  guarded("window destroyed", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    auto keep = w->shared_from_this();  // the application drops its reference in here
    w->on_destroyed();
  });
}

void GtkWindowImpl::track_geometry() {
  // Nothing is read while unmapped, so hidden windows keep their last values.
  if (m_closed || !m_window || !gtk_widget_get_mapped(m_window.get())) return;
  GtkWindow* win = GTK_WINDOW(m_window.get());
  gtk_window_get_position(win, &m_x, &m_y);
  m_maximized = gtk_window_is_maximized(win);
  // The normal size and position are updated only when the window is not maximized or fullscreen,
  // so the restore geometry is not overwritten by the maximized one.
  if (!m_maximized && !m_fullscreen) {
    gtk_window_get_size(win, &m_width, &m_height);
    m_normal_x = m_x;
    m_normal_y = m_y;
  }
}

// Does the same reads as track_geometry into locals, because this method is const, and falls back
// to the cached fields when unmapped.
std::optional<WindowRecord> GtkWindowImpl::capture_record() const {
  if (m_closed || !m_window) return std::nullopt;
  GtkWindow* win = GTK_WINDOW(m_window.get());
  int width = m_width, height = m_height, x = m_x, y = m_y, normal_x = m_normal_x, normal_y = m_normal_y;
  bool maximized = m_maximized;
  if (gtk_widget_get_mapped(m_window.get())) {
    gtk_window_get_position(win, &x, &y);
    maximized = gtk_window_is_maximized(win);
    if (!maximized && !m_fullscreen) {
      gtk_window_get_size(win, &width, &height);
      normal_x = x;
      normal_y = y;
    }
  }
  WindowRecord r;
  // A negative size is stored as 0, which apply_record treats as "no size".
  r.width = static_cast<std::uint32_t>(std::max(width, 0));
  r.height = static_cast<std::uint32_t>(std::max(height, 0));
  r.x = x;
  r.y = y;
  r.prev_x = normal_x;
  r.prev_y = normal_y;
  r.maximized = maximized;
  r.visible = gtk_widget_get_visible(m_window.get());
  r.decorated = gtk_window_get_decorated(win);
  r.fullscreen = m_fullscreen;
  return r;
}

// Each kState bit in flags selects one part of the record to apply.
base::Status GtkWindowImpl::apply_record(const WindowRecord& record, unsigned flags) {
  if (auto s = usable(); !s) return s;
  GtkWindow* win = GTK_WINDOW(m_window.get());
  if (flags & kStateDecorations) gtk_window_set_decorated(win, record.decorated);
  // The record may come from another screen, a monitor that is gone, or a
  // hand-edited file: it is fitted to the monitors there are now.
  const bool size = (flags & kStateSize) && record.width > 0 && record.height > 0;
  const bool position = (flags & kStatePosition) != 0;
  if (size || position) {
    // When only the position is applied, the current size is used to fit it.
    Placement wanted{size ? clamp_int(record.width) : m_width, size ? clamp_int(record.height) : m_height,
                     std::nullopt};
    // The normal-state position is restored, not the possibly maximized x and y.
    if (position) wanted.position = std::pair{record.prev_x, record.prev_y};
    const Placement placed = fit_to_work_areas(wanted, monitor_work_areas());
    if (size) {
      m_width = placed.width;
      m_height = placed.height;
      gtk_window_resize(win, m_width, m_height);
    }
    // A position is set only if fit_to_work_areas found a monitor overlapping it. Otherwise the
    // window manager places the window.
    if (placed.position) {
      gtk_window_move(win, placed.position->first, placed.position->second);
      m_x = m_normal_x = placed.position->first;
      m_y = m_normal_y = placed.position->second;
    }
  }
  // Maximize and fullscreen are only turned on here, never off.
  if ((flags & kStateMaximized) && record.maximized) {
    gtk_window_maximize(win);
    m_maximized = true;
  }
  if ((flags & kStateFullscreen) && record.fullscreen) {
    gtk_window_fullscreen(win);
    m_fullscreen = true;
  }
  // Visibility is applied last, through show and hide, so hide still records the geometry.
  if (flags & kStateVisible) return record.visible ? show() : hide();
  return base::ok();
}

// Returns FALSE so GTK's other handlers still see the event.
gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  guarded("window geometry", [&] { static_cast<GtkWindowImpl*>(self)->track_geometry(); });
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept {
  guarded("window state", [&] {
    auto* w = static_cast<GtkWindowImpl*>(self);
    // Both flags come from the new state bits, so leaving fullscreen clears m_fullscreen too.
    w->m_maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->m_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
  return FALSE;
}

}  // namespace platform::gtk
