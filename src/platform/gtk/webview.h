#pragma once
// The webview of a GtkWindowImpl: the platform's Webview interface over the
// window's WebKitWebView.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.h"
#include "platform/app.h"

namespace platform::gtk {

class GtkWindowImpl;

class GtkWebviewImpl final : public Webview {
 public:
  explicit GtkWebviewImpl(GtkWindowImpl& window) : m_window(window) {}
  std::string label() const override;
  std::optional<std::string> url() const override;
  base::Status navigate(const std::string& url) override;
  base::Status reload() override;
  base::Status go_back() override;
  base::Status go_forward() override;
  base::Status eval(const std::string& script) override;
  void cookies_for_url(const std::string& url,
                       std::function<void(base::Result<std::vector<Cookie>>)> done) override;
  void add_cookie(const Cookie& cookie, std::function<void(base::Status)> done) override;

 private:
  GtkWindowImpl& m_window;
};

// The text of an address GLib hands over, empty for none.
inline std::string_view uri_text(const char* uri) { return uri ? uri : ""; }

}  // namespace platform::gtk
