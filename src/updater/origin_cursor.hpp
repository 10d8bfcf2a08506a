#pragma once
// The way one item (a blob, a chunk index, the ranges of a rebuild) takes
// through the job's origins, and what a failure says about the origin it
// came from. A failure the origin is to blame for strikes it and sends the
// item on to the next origin at once; with no other origin free, the item
// stays and is tried again after a short wait, and once those attempts are
// used up the job's network waits decide.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "updater/manifest.hpp"
#include "updater/origin_pool.hpp"

namespace updater {

enum class OriginFault {
  none,     // not the origin's doing: a local error, a cancel
  network,  // no connection, a cut, a stall, a server error
  content,  // bytes that fail their digest or their size
  refused,  // a refusal: a blob a mirror that lags behind lacks, a redirect elsewhere
};

// What `error` (a failed transfer's text) says about the origin.
OriginFault origin_fault(std::string_view error);

// Whether an item that failed with `error` is worth another round after the
// job's network waits: a network failure, or content that failed its digest
// or size (a cache in front of the server may serve it right later).
bool waits_for_network(std::string_view error);

// An origin passed over for an item, or benched by its failure.
struct OriginPassOver {
  const Entry& entry;
  std::string failed;                // the origin that failed
  std::optional<std::string> next;   // where the item goes now; none: it stays and waits
  std::string error;                 // the failure's text
  bool benched = false;              // this failure benched `failed` for the job
};

// The origins of a round's transfers. Both hooks run on the transfer's
// thread and may be empty.
struct RoundOrigins {
  OriginPool* pool = nullptr;  // the job's; shared by its rounds and workers
  std::function<void(const Entry& entry, const std::string& origin)> used;
  std::function<void(const OriginPassOver& pass_over)> passed_over;
};

// Where the next attempt at one item goes. One thread.
class OriginCursor {
 public:
  OriginCursor(const RoundOrigins& origins, const Entry& entry);

  // The origin the next attempt goes to; tells `used` when it is new.
  const std::string& origin();
  // After a failed attempt: when `error` is the origin's fault, strikes it
  // and moves to the next free origin. True when the item moved (try again
  // at once), false when it stays where it is.
  bool moved_after(const std::string& error);

 private:
  const RoundOrigins& origins_;
  const Entry& entry_;
  std::size_t at_ = 0;
  std::optional<std::size_t> announced_;
};

}  // namespace updater
