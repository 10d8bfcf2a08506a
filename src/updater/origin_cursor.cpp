/*
 * Reads from a failure's text whether the origin is to blame, and moves one item through the
 * shared pool accordingly. A transfer asks `origin()` where to go and hands a failure to
 * `moved_after()`, which strikes the origin and picks another free one.
 */
#include "updater/origin_cursor.hpp"

#include <chrono>

#include "net/http_client.hpp"
#include "updater/release_fetch.hpp"

namespace updater {

OriginFault origin_fault(std::string_view error) {
  if (is_network_failure(error)) return OriginFault::network;
  // The texts of a body that is not the signed one (streamed_file.cpp), and
  // of a chunk index or range answer that is not (chunk_rebuild.cpp).
  static constexpr std::string_view kContent[] = {
      "Sérült letöltés: ",
      "A letöltött fájl mérete eltér a manifesttől.",
      "Túl nagy letöltött fájl.",
      "chunk index: ",
      "chunk rebuild: a fetched chunk does not match its digest",
      "chunk rebuild: a range answer",
  };
  for (std::string_view text : kContent) {
    // Only the start of the text is compared, so a message wrapped in another prefix falls through
    // to `none`, and rewording one where it is made changes its class here.
    if (error.starts_with(text)) return OriginFault::content;
  }
  if (error.starts_with("HTTP status client error (") || error.starts_with("Unexpected update redirect")) {
    return OriginFault::refused;
  }
  return OriginFault::none;
}

bool waits_for_network(std::string_view error) {
  // A refusal does not wait: it moves the item to another origin, but earns no further round.
  const OriginFault fault = origin_fault(error);
  return fault == OriginFault::network || fault == OriginFault::content;
}

OriginCursor::OriginCursor(const RoundOrigins& origins, const Entry& entry) : origins_(origins), entry_(entry) {
  at_ = origins_.pool->first().value_or(0);
}

const std::string& OriginCursor::origin() {
  // `announced_` starts empty, so the first call tells the hook too; retries at the same origin
  // stay silent.
  if (announced_ != at_) {
    announced_ = at_;
    if (origins_.used) origins_.used(entry_, origins_.pool->origin(at_));
  }
  return origins_.pool->origin(at_);
}

bool OriginCursor::moved_after(const std::string& error) {
  if (origin_fault(error) == OriginFault::none) return false;
  OriginPool& pool = *origins_.pool;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const bool benched = pool.strike(at_, now);
  // Chosen after the strike; the failed origin itself is not a candidate, benched or not.
  const std::optional<std::size_t> next = pool.next_after(at_);
  // A single origin that fails is no pass-over; its benching is told.
  if (origins_.passed_over && (next || benched)) {
    origins_.passed_over(OriginPassOver{entry_, pool.origin(at_),
                                        next ? std::optional<std::string>(pool.origin(*next)) : std::nullopt, error,
                                        benched});
  }
  if (!next) return false;
  at_ = *next;
  return true;
}

}  // namespace updater
