// The download session across a job's network rounds: partial files kept
// through a cut and a network wait and continued with a range request, and
// the one count of completed bytes that a transfer leases from.

#include "updater/download_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "served_release.hpp"
#include "support/patterned_bytes.hpp"
#include "updater/completed_bytes.hpp"
#include "updater/release_fetch.hpp"
#include "updater/update_job.hpp"

namespace {

using namespace updater_test;
using kestrova_test::Reply;
using std::chrono::milliseconds;
using updater::ByteLease;
using updater::CompletedBytes;

// A lease's bytes count while it lives, stay when kept, and leave the total
// when the lease is given back, ends or is replaced.
TEST(SessionByteLease, LeaseGivesItsBytesBackUnlessKept) {
  struct Case {
    const char* name;
    std::function<void(CompletedBytes&)> steps;
    std::uint64_t total_after;
  } cases[] = {
      {"counted while it runs, gone when it ends",
       [](CompletedBytes& total) {
         ByteLease lease = total.lease();
         lease.add(100);
         lease.add(20);
         EXPECT_EQ(total.total(), 120u);
         EXPECT_EQ(lease.held(), 120u);
       },
       0},
      {"kept: the file was placed",
       [](CompletedBytes& total) {
         ByteLease lease = total.lease();
         lease.add(100);
         lease.keep();
         EXPECT_EQ(lease.held(), 0u);
       },
       100},
      {"given back, started over and kept",
       [](CompletedBytes& total) {
         ByteLease lease = total.lease();
         lease.add(100);
         lease.give_back();
         EXPECT_EQ(total.total(), 0u);
         lease.add(30);
         lease.keep();
       },
       30},
      {"moved out of the transfer into a store, then dropped there",
       [](CompletedBytes& total) {
         ByteLease stored;
         {
           ByteLease lease = total.lease();
           lease.add(70);
           stored = std::move(lease);
         }
         EXPECT_EQ(total.total(), 70u);
         EXPECT_EQ(stored.held(), 70u);
       },
       0},
      {"assigned over a lease that holds bytes",
       [](CompletedBytes& total) {
         ByteLease first = total.lease();
         first.add(10);
         ByteLease second = total.lease();
         second.add(20);
         first = std::move(second);
         EXPECT_EQ(total.total(), 20u);
         first.keep();
       },
       20},
      {"two leases, one kept and one not",
       [](CompletedBytes& total) {
         ByteLease placed = total.lease();
         ByteLease failed = total.lease();
         placed.add(5);
         failed.add(7);
         placed.keep();
       },
       5},
      {"an empty lease counts nowhere",
       [](CompletedBytes&) {
         ByteLease lease;
         lease.add(5);
         lease.keep();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompletedBytes total;
    c.steps(total);
    EXPECT_EQ(total.total(), c.total_after);
  }
}

// A transfer cut off by the network goes on from where it stopped with a
// range request; a server without ranges sends the whole file again.
TEST(DownloadSession, CutTransferContinuesWhereItStopped) {
  const std::string content = kestrova_test::patterned_bytes(600000);
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "server with ranges" : "server without ranges");
    TempFolder tmp;
    ServedRelease release({.ranges = ranges});
    release.publish({{"System/L2.exe", "game executable"}, {"Textures/World.utx", content}});
    Reply cut = Reply::text(content.substr(0, 250000));
    cut.announced_length = content.size();  // the connection drops after 250,000 bytes
    cut.piece_size = 50000;                  // ... that come slowly enough to be reported
    cut.piece_interval = milliseconds(100);
    cut.uses = 1;
    release.server().set_reply(release.blob_path("Textures/World.utx"), cut);
    Recorder recorder;
    updater::Updater updater{recorder.sink()};
    auto done = run_job(updater, release.config(), tmp / "HighFive");
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(read_text(tmp / "HighFive/Textures/World.utx") == content);
    EXPECT_EQ(release.blob_requests("Textures/World.utx"), 2);
    const auto second = release.server().last_request(release.blob_path("Textures/World.utx"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header("Range"), "bytes=250000-");
    EXPECT_TRUE(names_containing(tmp / "HighFive", ".l2download-").empty());
    // With ranges the bytes received before the cut are never taken back.
    std::uint64_t before = 0;
    bool backwards = false;
    for (const auto& r : recorder.of_stage("downloading")) {
      backwards = backwards || r.completed_bytes < before;
      before = r.completed_bytes;
    }
    if (ranges) {
      EXPECT_FALSE(backwards);
    }
    EXPECT_EQ(done->completed_bytes, done->total_bytes);
  }
}

// Cut off, then unreachable for the other attempts, the file waits for the
// network with what it has and the next round continues it; given up,
// nothing partial stays behind.
TEST(DownloadSession, PartialFileOutlivesTheNetworkWait) {
  const std::string content = kestrova_test::patterned_bytes(400000);
  for (const bool network_back : {true, false}) {
    SCOPED_TRACE(network_back ? "network back" : "network gone");
    TempFolder tmp;
    ServedRelease release;
    release.publish({{"System/L2.exe", "game executable"}, {"Textures/World.utx", content}});
    Reply cut = Reply::text(content.substr(0, 100000));
    cut.announced_length = content.size();
    const std::string blob = release.blob_path("Textures/World.utx");
    cut.uses = network_back ? 1 : 0;
    release.server().set_reply(blob, cut);
    // The first attempt is cut; the server then fails the other two of the
    // round before any body arrives.
    std::thread outage([&] {
      if (!network_back) return;
      ASSERT_TRUE(eventually([&] { return release.server().request_count(blob) >= 1; }));
      Reply unavailable = Reply::with_status(503);
      unavailable.uses = 2;
      release.server().set_reply(blob, unavailable);
    });
    Recorder recorder;
    updater::Updater updater{recorder.sink()};
    updater::UpdateRequest request{tmp / "HighFive", 1, 0, false};
    request.network_waits = {milliseconds(50)};
    auto done = updater::run_update(updater, release.config(), request);
    outage.join();
    EXPECT_TRUE(names_containing(tmp / "HighFive", ".l2download-").empty());
    if (!network_back) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(updater::is_network_failure(done.error())) << done.error();
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(read_text(tmp / "HighFive/Textures/World.utx") == content);
    EXPECT_EQ(release.blob_requests("Textures/World.utx"), 4);
    EXPECT_EQ(release.server().last_request(release.blob_path("Textures/World.utx"))->header("Range"),
              "bytes=100000-");
    EXPECT_EQ(done->completed_bytes, done->total_bytes);
    // The wait shows the bytes kept.
    const std::uint64_t kept = release.file("System/L2.exe").content.size() + 100000;
    bool waited_with_bytes = false;
    for (const auto& r : recorder.of_stage("waiting-network")) waited_with_bytes |= r.completed_bytes == kept;
    EXPECT_TRUE(waited_with_bytes);
  }
}

}  // namespace
