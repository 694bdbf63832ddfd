#pragma once
// A lane of the network pool: a group of network jobs that holds at most
// `limit` of the pool's threads at once. The group's further jobs wait in the
// lane, in order, and each takes the thread of one that finished; so however
// many jobs of the group pile up, and however long they hang, the rest of the
// pool stays free for other work. Jobs are handed to a lane through
// Runtime::network(fn, lane).
//
// A Lane is a handle: copies share one lane. Safe from any thread.
#include <memory>

namespace base::runtime {

namespace detail {
struct LaneState;
}

class Lane {
 public:
  // A limit of 0 counts as 1.
  explicit Lane(unsigned limit);

 private:
  friend class Runtime;
  std::shared_ptr<detail::LaneState> m_state;
};

}  // namespace base::runtime
