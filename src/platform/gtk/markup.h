#pragma once
// Text that a desktop service (or a page of our own) may read as markup.
//
// The notification server reads a notification's body, and the panel reads a
// status item's tooltip, as a small subset of XHTML: a link, an image from a
// local file or a stray entity in a page's text would be interpreted instead
// of shown. Such fields get the text with its three markup characters written
// as entities, which every service shows as the characters themselves.
#include <string>
#include <string_view>

namespace platform::gtk {

// Whether quotes are written as entities too, as text inside an HTML
// attribute needs.
enum class Quotes { Keep, Escape };

// `text` with & < > written as &amp; &lt; &gt; (and with Quotes::Escape " and '
// as &quot; &#39;); everything else unchanged.
std::string escape_markup(std::string_view text, Quotes quotes = Quotes::Keep);

}  // namespace platform::gtk
