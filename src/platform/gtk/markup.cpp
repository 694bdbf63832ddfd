/*
 * Escapes text in a single pass, so an entity it writes is never escaped again: with Quotes::Keep,
 * "a<b & 'c'" becomes "a&lt;b &amp; 'c'", and with Quotes::Escape the quotes become &#39;.
 */
#include "platform/gtk/markup.h"

namespace platform::gtk {

std::string escape_markup(std::string_view text, Quotes quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes == Quotes::Escape ? "&quot;" : "\"";
        break;
      case '\'':
        out += quotes == Quotes::Escape ? "&#39;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace platform::gtk
