#include "desktop/external_links.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

base::url::Url url(std::string_view text) {
  auto parsed = base::url::Url::parse(text);
  if (!parsed) throw std::invalid_argument(std::string(text));
  return *parsed;
}

// A mail link reaches the mail client as recipients and a message, whatever
// a page hid in it, and writing the result anew gives the same text: what
// the throttle compares is what the mail client reads.
TEST(MailLinks, are_handed_over_written_anew_from_their_recipients_and_message) {
  struct Row {
    const char* link;
    const char* handed;  // nullptr: opens nothing
  } rows[] = {
      // Plain links keep their meaning.
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"mailto:", "mailto:"},
      {"mailto:a+tag@example.com", "mailto:a+tag@example.com"},
      {"mailto:a@example.com,b@example.com", "mailto:a@example.com,b@example.com"},
      {"mailto:%22a%20b%22@example.com", "mailto:%22a%20b%22@example.com"},
      {"mailto:a@example.com?subject=Hello world", "mailto:a@example.com?subject=Hello%20world"},
      {"mailto:a@example.com?subject=Grüße%20aus%20Köln",
       "mailto:a@example.com?subject=Gr%C3%BC%C3%9Fe%20aus%20K%C3%B6ln"},
      {"mailto:a@example.com?cc=b@example.com&body=Line 1%0D%0ALine 2%0A",
       "mailto:a@example.com?cc=b@example.com&body=Line%201%0D%0ALine%202%0A"},
      {"mailto:a@example.com?SUBJECT=Hi&Cc=b@example.com&%42cc=c@example.com",
       "mailto:a@example.com?subject=Hi&cc=b@example.com&bcc=c@example.com"},
      {"mailto:?to=a@example.com&to=b@example.com", "mailto:?to=a@example.com&to=b@example.com"},
      {"mailto:a@example.com?body=1+1%3D2", "mailto:a@example.com?body=1%2B1%3D2"},
      {"mailto:a@example.com?subject", "mailto:a@example.com?subject="},
      // Fields that do anything else are dropped, however written.
      {"mailto:a@example.com?attach=/etc/passwd&%61ttach=x&x-attach=y&subject=s", "mailto:a@example.com?subject=s"},
      // What a page could put after the fields is never structure.
      {"mailto:a@example.com?subject=x#&attach=/etc/passwd", "mailto:a@example.com?subject=x"},
      {"mailto:a@example.com?subject=x?attach=/etc/passwd",
       "mailto:a@example.com?subject=x%3Fattach%3D%2Fetc%2Fpasswd"},
      {"mailto:a@example.com?subject=x;attach=/etc/passwd",
       "mailto:a@example.com?subject=x%3Battach%3D%2Fetc%2Fpasswd"},
      {"mailto:a@example.com?subject=x%26attach=/etc/passwd",
       "mailto:a@example.com?subject=x%26attach%3D%2Fetc%2Fpasswd"},
      {"mailto:a@example.com?subject=100%25%2541%", "mailto:a@example.com?subject=100%25%2541%25"},
      // A line break would start a header: dropped from all but the body.
      {"mailto:a@example.com?subject=x%0D%0Aattach:/etc/passwd",
       "mailto:a@example.com?subject=xattach:%2Fetc%2Fpasswd"},
      {"mailto:?to=a@example.com%0ABcc:c@example.com&cc=%0D&bcc=b@example.com%0D%0A",
       "mailto:?to=a@example.comBcc:c@example.com&cc=&bcc=b@example.com"},
      {"mailto:a@example.com;attach=passwd", "mailto:a@example.com%3Battach%3Dpasswd"},
      // Addresses that hide structure, or are not plain, open nothing.
      {"mailto:a@example.com%3Fattach=/etc/passwd", nullptr},
      {"mailto:a@example.com%3Fattach=passwd", nullptr},
      {"mailto:a@example.com%23attach", nullptr},
      {"mailto:a@example.com%26attach=passwd", nullptr},
      {"mailto:a@example.com%0D%0Aattach:passwd", nullptr},
      {"mailto:a@example.com%0A", nullptr},
      {"mailto:a@example.com;attach=/etc/passwd", nullptr},
      {"mailto:/a@b.test", nullptr},
      {"mailto://h//a@b.test?to=x", nullptr},
      {"mailto:///a@b.test", nullptr},
      {"mailto://a@b.test", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    const base::Result<std::string> handed = desktop::external_handoff(url(row.link));
    if (!row.handed) {
      EXPECT_FALSE(handed) << *handed;
      continue;
    }
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(*handed, row.handed);
    EXPECT_EQ(url(*handed).href(), *handed) << "handed over as the URL parser writes it";
    EXPECT_EQ(desktop::external_handoff(url(*handed)), handed) << "written anew again";
  }
}

}  // namespace
