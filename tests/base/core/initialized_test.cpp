/*
 * Exercises base::Initialized, which runs a C-style init on construction and the matching destroy
 * when it goes out of scope. init_counted always writes 7 and returns g_init_result.
 * destroy_counted checks that it got the initialized object and counts its calls in g_destroyed.
 */
#include "base/initialized.h"

#include <gtest/gtest.h>

namespace {

// A C object whose init fails on demand, counting what was torn down.
struct Counted {
  int value = 0;
};
int g_init_result = 0;
int g_destroyed = 0;
int init_counted(Counted* object) {
  object->value = 7;
  return g_init_result;
}
int destroy_counted(Counted* object) {
  EXPECT_EQ(object->value, 7);
  ++g_destroyed;
  return 0;
}

TEST(Initialized, destroys_exactly_what_its_init_set_up) {
  struct Case {
    int init_result;
    bool ok;
    int destroyed;
  };
  // Only a result of 0 counts as success. Both -1 and 12 must leave destroy uncalled, yet get()
  // still reaches the object.
  for (const Case& c : {Case{0, true, 1}, Case{-1, false, 0}, Case{12, false, 0}}) {
    g_init_result = c.init_result;
    g_destroyed = 0;
    {
      base::Initialized<Counted, init_counted, destroy_counted> object;
      EXPECT_EQ(object.ok(), c.ok) << c.init_result;
      EXPECT_EQ(object.get()->value, 7);
      EXPECT_EQ(g_destroyed, 0);
    }
    EXPECT_EQ(g_destroyed, c.destroyed) << c.init_result;
  }
}

}  // namespace
