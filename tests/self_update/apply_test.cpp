// The update job and the helper: where a job may lie, what it must hold, the
// checks the helper makes before it touches the managed launcher, and how it
// judges the new launcher and rolls back.
//
// The parent launcher is played by a live copy of the fake client at the
// managed launcher's path (it stays alive until it is killed or a file
// "fake-client-exit" appears beside it).

#include "self_update/apply.hpp"

#include <future>
#include <thread>

#include "core/command_line.hpp"
#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "self_update/launcher_files.hpp"
#include "self_update_fixture.hpp"

namespace self_update_test {
namespace {

using namespace std::chrono_literals;

// Exact text load_job gives when a job lies in the wrong place or its root is not the expected
// one; the table below compares whole messages, so a change of wording shows up here.
constexpr const char* kPathError = "Update job útvonalhiba";

// Takes one process snapshot and asks each pid for its image path. A process that ends between the
// two steps has no identity and is skipped. A snapshot that cannot be taken gives false, just like
// no match.
bool runs_from(const fs::path& executable) {
  auto all = platform::process_snapshot();
  if (!all) return false;
  for (const auto& p : *all) {
    auto identity = platform::query_process_identity(p.pid);
    // The path is compared as exact text, so the executable must be given in the form the system
    // reports, with no link or "." in it.
    if (identity && identity->image_path == core::utf8_from_path(executable)) return true;
  }
  return false;
}

// The job record as the parent writes it.
core::OrderedJson job_record(const fs::path& root, std::uint32_t pid, std::uint64_t created, const std::string& envelope,
                             const std::string& old_sha, bool fixture, bool fail_health = false) {
  // The ordered JSON type keeps the keys in the sequence they are set here. The reader refuses a
  // missing key as well as an unknown one, so a field added to the job has to be added here too.
  core::OrderedJson j = core::OrderedJson::object();
  j["root"] = core::utf8_from_path(root);
  j["parentPid"] = pid;
  j["parentCreated"] = created;
  j["envelope"] = envelope;
  j["oldSha256"] = old_sha;
  j["fixture"] = fixture;
  j["failHealth"] = fail_health;
  return j;
}

// Base for the load_job tests and for the helper tests. The order of the fields matters: envelope_
// is built from publisher_ and executable_, which therefore have to be declared, and so
// initialized, before it.
class UpdateJob : public ::testing::Test {
 protected:
  LauncherFolders folders_;
  Publisher publisher_;
  const std::string executable_ = elf_image(4096);
  // Not const, unlike executable_: Helper::stage replaces it whenever another release is staged.
  std::string envelope_ = publisher_.envelope(release_record(executable_).dump());

  // Carries the public key of publisher_, so envelopes signed by that object verify, while one
  // from a separately made Publisher is refused.
  core::Config config() const {
    core::Config c;
    c.release_public_key = publisher_.public_hex();
    return c;
  }
  // Creates the folders first because many cases use paths that nobody has made yet, such as
  // "other/s1" or another run's staging folder.
  void write_job(const fs::path& path, const core::OrderedJson& record) {
    fs::create_directories(path.parent_path());
    write_text(path, record.dump(2));
  }
};

// Each case writes an otherwise valid record, so only the job's place, its root and the fixture
// flag can decide the result. The expected text also tells which rule refused it: the general path
// rule or the one for test roots.
TEST_F(UpdateJob, LiesInAStagingFolderOfItsRootAndNamesTheRightRoot) {
  const fs::path tests = folders_.test_root();
  const fs::path run = tests / "1763400000000000000";
  const fs::path launcher = folders_.launcher_folder();
  // Differs from the launcher folder in letter case alone. A real job must name the root exactly,
  // although same_path would call the two equal.
  const fs::path lower_case_launcher = folders_.data_folder() / "launcher";
  fs::create_directories(run / "staging" / "s1");
  fs::create_directories(run / "staging" / "real");
  // A job written to "linked" really lands in "real". Its path has the right shape,
  // root/staging/folder/job.json, so only the link check can refuse it.
  fs::create_directory_symlink(run / "staging" / "real", run / "staging" / "linked");

  struct Case {
    const char* name;
    fs::path job_path;
    fs::path root;
    bool fixture;
    // Empty means that the job must load; otherwise the full message is expected.
    std::optional<std::string> error;
  };
  // A job path must be root/staging/one folder/job.json. A test root must also lie directly below
  // the tests folder: tests/1763400000000000000 passes, while tests/a/r fails because its parent
  // is tests/a. A trailing separator is the one variation in writing the root that is accepted
  // here.
  const Case cases[] = {
      {"a test run's job", run / "staging" / "s1" / "job.json", run, true, std::nullopt},
      {"the launcher folder's job", launcher / "staging" / "s1" / "job.json", launcher, false, std::nullopt},
      {"a name in another letter case", run / "staging" / "s1" / "Job.json", run, true, kPathError},
      {"another name", run / "staging" / "s1" / "job.json.bak", run, true, kPathError},
      {"directly in the root", run / "job.json", run, true, kPathError},
      {"directly in the staging root", run / "staging" / "job.json", run, true, kPathError},
      {"in a folder other than staging", run / "other" / "s1" / "job.json", run, true, kPathError},
      {"in another run's staging", tests / "other-run" / "staging" / "s1" / "job.json", run, true, kPathError},
      {"a real job naming a test run", run / "staging" / "s1" / "job.json", run, false, kPathError},
      {"a real job naming the launcher folder in lower case", lower_case_launcher / "staging" / "s1" / "job.json",
       lower_case_launcher, false, kPathError},
      {"a test job outside the test root", folders_.data_folder() / "Elsewhere" / "r" / "staging" / "s1" / "job.json",
       folders_.data_folder() / "Elsewhere" / "r", true, "Hibás tesztgyökér"},
      {"a test job one level too deep", tests / "a" / "r" / "staging" / "s1" / "job.json", tests / "a" / "r", true,
       "Hibás tesztgyökér"},
      {"a test job in the launcher folder", launcher / "staging" / "s1" / "job.json", launcher, true,
       "Hibás tesztgyökér"},
      // Compared component by component as written: "." and ".." are not resolved.
      {"the launcher folder written with '..'", launcher / "staging" / "s1" / "job.json", launcher / ".." / "Launcher",
       false, kPathError},
      {"the launcher folder written with '.'", launcher / "staging" / "s1" / "job.json", launcher / "." , false,
       kPathError},
      {"a test run written with '.'", run / "staging" / "s1" / "job.json", tests / "." / run.filename(), true,
       "Hibás tesztgyökér"},
      {"the launcher folder with a trailing separator", launcher / "staging" / "s1" / "job.json", launcher / "",
       false, std::nullopt},
      {"a job reached through a link", run / "staging" / "linked" / "job.json", run, true,
       "Linkelt launcherútvonal nem használható."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pid 42 and start value 7 are arbitrary. Loading only has to carry them over; whether
    // such a parent runs is for the helper to find out.
    write_job(c.job_path, job_record(c.root, 42, 7, envelope_, sha256_of("old"), c.fixture));
    auto got = self_update::load_job(config(), c.job_path);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->staging_folder, c.job_path.parent_path());
      // The root is kept as written, so the case with a trailing separator gets it back with the
      // separator still there.
      EXPECT_EQ(got->job.root, c.root);
      EXPECT_EQ(got->job.parent_pid, 42u);
      EXPECT_EQ(got->job.parent_created, 7u);
      EXPECT_EQ(got->job.old_sha256, sha256_of("old"));
      // This digest is not in the job's own fields but comes from the signed release record inside
      // the envelope, which shows that the envelope was opened and read.
      EXPECT_EQ(got->release.sha256, sha256_of(executable_));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
    // Several cases share one job path with different roots, so no job is left for the next case
    // to load by mistake.
    fs::remove(c.job_path);
  }
}

// Starts from a record that would load, in a valid place, and spoils one thing per case, so the
// refusal can only come from that edit.
TEST_F(UpdateJob, RecordIsReadStrictly) {
  const fs::path run = folders_.test_root() / "run";
  const fs::path job_path = run / "staging" / "s1" / "job.json";
  using Edit = std::function<void(core::OrderedJson&)>;
  struct Case {
    const char* name;
    Edit edit;
    // A part of the message is enough: for a bad field it is the key's name, so the error has to
    // say which field is wrong.
    std::string error_mentions;
  };
  // 4294967296 is one more than the largest 32-bit value, 4294967295; cut down to 32 bits it would
  // silently become pid 0. The stranger's envelope holds the same release record and differs only
  // in who signed it.
  const Case cases[] = {
      {"an unknown key", [](core::OrderedJson& j) { j["comment"] = "x"; }, "comment"},
      {"a missing key", [](core::OrderedJson& j) { j.erase("failHealth"); }, "failHealth"},
      {"a process id above 32 bits", [](core::OrderedJson& j) { j["parentPid"] = 4294967296ULL; }, "parentPid"},
      {"a flag as a string", [](core::OrderedJson& j) { j["fixture"] = "true"; }, "fixture"},
      {"an envelope of a stranger",
       [&](core::OrderedJson& j) { j["envelope"] = Publisher().envelope(release_record(executable_).dump()); },
       "Érvénytelen launcher-aláírás"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, because the edits change the record in place and would otherwise
    // add up.
    core::OrderedJson record = job_record(run, 42, 7, envelope_, sha256_of("old"), true);
    c.edit(record);
    write_job(job_path, record);
    auto got = self_update::load_job(config(), job_path);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(c.error_mentions), std::string::npos) << got.error();
  }
}

// --- the helper ------------------------------------------------------------------------

// A test run folder with a managed launcher (a copy of the fake client) and a
// staged release, ready for a job.
class Helper : public UpdateJob {
 protected:
  // Builds the state that a parent leaves before it starts the helper. The digest is taken after
  // the copy, from the file at the managed path itself, so that a job carrying old_sha_ matches
  // what the helper will find there.
  void SetUp() override {
    root_ = folders_.test_root() / "run";
    staging_ = root_ / "staging" / "s1";
    target_ = root_ / self_update::kManagedLauncherName;
    fs::create_directories(staging_);
    copy_over(KESTROVA_FAKE_CLIENT, target_);
    // start_parent runs this copy, and a rollback starts it again, so it has to be executable.
    make_executable(target_);
    old_sha_ = self_update::sha256_file(target_).value();
    stage(executable_);
  }

  // Cleans up only the run that root_ and target_ name at the end. A test that moves them on to
  // another run has to stop the earlier run's processes itself.
  void TearDown() override {
    // A fake client restarted from the managed path ends once this file appears.
    write_text(root_ / "fake-client-exit", "");
    // The result is ignored because run_helper has often ended the parent already.
    if (parent_) (void)parent_->kill_and_wait();
    EXPECT_TRUE(eventually([&] { return !runs_from(target_); })) << "a launcher copy is still running";
  }

  // Writes the executable, signs a matching record and stores it as the manifest, so file,
  // envelope_ and sha_ agree. Call it before write_job, which copies the current envelope_ into
  // the job, and after any change of staging_.
  void stage(const std::string& bytes) {
    write_text(staging_ / "launcher.exe", bytes);
    envelope_ = publisher_.envelope(release_record(bytes).dump());
    write_text(staging_ / "manifest.json", envelope_);
    sha_ = sha256_of(bytes);
  }

  // Starts the managed launcher as the running parent and gives its identity.
  platform::ProcessIdentity start_parent() {
    auto started = platform::ChildProcess::start(target_, {});
    EXPECT_TRUE(started) << started.error();
    parent_.emplace(std::move(*started));
    std::optional<platform::ProcessIdentity> identity;
    // The identity counts only once the process shows target_ as its image; one taken too early
    // might not describe the launcher yet, and the helper would refuse the job for the wrong
    // reason.
    EXPECT_TRUE(eventually([&] {
      identity = platform::query_process_identity(parent_->pid());
      return identity && identity->image_path == core::utf8_from_path(target_);
    }));
    // After a failed wait the test is already marked as failed; the empty identity merely lets it
    // run on to its cleanup.
    return identity.value_or(platform::ProcessIdentity{});
  }

  // Hides the base method of the same name, hence the qualified call inside. The fixture flag is
  // always true, since root_ lies below the test root.
  fs::path write_job(std::uint32_t pid, std::uint64_t created, const std::string& old_sha, bool fail_health = false) {
    const fs::path path = staging_ / "job.json";
    UpdateJob::write_job(path, job_record(root_, pid, created, envelope_, old_sha, true, fail_health));
    return path;
  }

  // Runs the helper; once it reports ready, the parent ends.
  core::Status run_helper(const fs::path& job) {
    // The helper waits for its parent to end, so it runs on a second thread while this one plays
    // the parent's part. Job path and fixture are captured by reference, which holds because get()
    // below waits for the thread before returning.
    auto helper = std::async(std::launch::async, [&] { return self_update::run_apply_helper(config(), job); });
    if (parent_) {
      // Ends in one of two ways: the helper returns early with an error and the parent stays
      // alive, or the ready file appears and the parent is ended. Without the first way out, a
      // refusal before the ready file would make this loop run forever.
      while (helper.wait_for(20ms) != std::future_status::ready) {
        if (fs::exists(staging_ / "helper-ready.json")) {
          EXPECT_TRUE(parent_->kill_and_wait());
          break;
        }
      }
    }
    return helper.get();
  }

  fs::path root_, staging_, target_;
  // old_sha_ is the digest of the launcher in place before the update, sha_ that of the staged
  // release.
  std::string old_sha_, sha_;
  std::optional<platform::ChildProcess> parent_;
};

// All cases share one run folder. Each arranges a single fault, expects its message and an
// untouched folder, and then restores the starting state for the next.
TEST_F(Helper, StopsBeforeTheSwapWhenAPreconditionFails) {
  struct Case {
    const char* name;
    std::function<fs::path()> arrange;  // gives the job path
    std::string error;
    bool ready;  // helper-ready.json written: once the helper holds the job and its parent is the launcher
  };
  // Lives outside the case's function, because the lock must still be held when the helper runs
  // after arrange has returned.
  std::optional<platform::NamedLock> held;
  const Case cases[] = {
      {"another helper holds the apply lock",
       [&] {
         // The parent named here is the test program, which a later case shows to be refused as
         // well. Getting the lock's message instead proves that the lock is taken before the
         // parent is looked at.
         held.emplace(self_update::acquire_launcher_lock("apply", 0ms).value());
         const auto self = platform::query_process_identity(platform::current_pid()).value();
         return write_job(platform::current_pid(), self.created, old_sha_);
       },
       "Egy másik launcherfrissítés már fut", false},
      {"the managed launcher changed after the job was written",
       [&] {
         const auto parent = start_parent();
         // The file itself is not touched; the job carries the digest of other bytes, which looks
         // the same to the helper.
         return write_job(parent_->pid(), parent.created, sha256_of("the launcher as it was"));
       },
       "A régi launcher megváltozott", true},
      {"the staged executable changed",
       [&] {
         const auto parent = start_parent();
         const fs::path job = write_job(parent_->pid(), parent.created, old_sha_);
         std::string altered = executable_;
         // One flipped bit keeps the length the same, so only the digest can reveal the change.
         altered[200] ^= 1;
         write_text(staging_ / "launcher.exe", altered);
         return job;
       },
       "Launcher fájlellenőrzési hiba", true},
      {"the parent has already ended",
       [&] {
         // The pid and start value are real but belong to a process that is gone. Resetting
         // parent_ afterwards makes run_helper go straight to waiting for the result.
         const auto parent = start_parent();
         const std::uint32_t pid = parent_->pid();
         EXPECT_TRUE(parent_->kill_and_wait());
         parent_.reset();
         return write_job(pid, parent.created, old_sha_);
       },
       "A szülő launcher már nem azonosítható", false},
      {"the parent is another program",
       [&] {
         // Pid and start value are both correct for this process; only its image is not the
         // managed launcher.
         const auto self = platform::query_process_identity(platform::current_pid()).value();
         return write_job(platform::current_pid(), self.created, old_sha_);
       },
       "Hibás launcherfolyamat-azonosság", false},
      {"the parent started at another time",
       [&] {
         const auto parent = start_parent();
         // The pid and program are right and only the start value is off. A pid can be given to a
         // new process later, so it does not identify the parent by itself.
         return write_job(parent_->pid(), parent.created + 10000000, old_sha_);
       },
       "Hibás launcherfolyamat-azonosság", false},
      {"a backup is left over from an earlier run",
       [&] {
         // The old launcher is backed up under this name, and an existing backup must stop the
         // update rather than be overwritten.
         write_text(staging_ / "previous.exe", "left over");
         const auto parent = start_parent();
         return write_job(parent_->pid(), parent.created, old_sha_);
       },
       "Mentés már létezik", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path job = c.arrange();
    // Read after arrange, since one case alters the staged file and the helper must leave even
    // that version as it is.
    const std::string staged = read_text(staging_ / "launcher.exe");
    // The fake client notes its start in a file of its own, whenever it gets to it.
    auto tree = [&] {
      // Both files may appear during the run without anything having been moved, so they are left
      // out of the comparison.
      auto entries = kestrova_test::list_tree(root_);
      std::erase(entries, "fake-client-runs.jsonl");
      std::erase(entries, "staging/s1/helper-ready.json");
      return entries;
    };
    const auto before = tree();

    auto got = run_helper(job);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);

    // Nothing was moved: the same files, the old launcher in place.
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(self_update::sha256_file(target_).value(), old_sha_);
    EXPECT_TRUE(read_text(staging_ / "launcher.exe") == staged);
    EXPECT_EQ(fs::exists(staging_ / "helper-ready.json"), c.ready);
    if (c.ready) {
      // The helper runs on a thread of this process, so the pid it reports is the test's own.
      EXPECT_EQ(parse(read_text(staging_ / "helper-ready.json")),
                (core::Json{{"pid", platform::current_pid()}}));
    }

    // The next case starts from the same run folder.
    held.reset();
    // A helper that refused before its ready file leaves the parent running, so it is ended here.
    if (parent_) (void)parent_->kill_and_wait();
    parent_.reset();
    // Not every case has all three files; removing one that is missing is no error.
    for (const char* name : {"job.json", "helper-ready.json", "previous.exe"}) fs::remove(staging_ / name);
    // Puts back the executable that one case altered, together with a matching envelope.
    stage(executable_);
  }
}

// Each case plants healthy.json before the helper starts and then checks which launcher ends up at
// the managed path and what the run folder keeps as evidence.
TEST_F(Helper, KeepsTheNewLauncherOnlyWithAMatchingAcknowledgement) {
  // The new launcher is a real launcher build that ends at once (the crash
  // fixture); what counts is the healthy.json it leaves behind.
  const std::string new_launcher = read_text(KESTROVA_LAUNCHER_SELFTEST_EXE);
  const std::string new_sha = sha256_of(new_launcher);
  struct Case {
    const char* name;
    std::optional<std::string> healthy;  // healthy.json in the staging folder
    bool kept;
  };
  // Both values must match the staged release, sequence 2026111702 and its lower-case digest, in
  // type as well as in content: the same number in quotes is refused, and so is the same digest in
  // capitals.
  const Case cases[] = {
      {"acknowledged", R"({"sequence":2026111702,"sha256":")" + new_sha + R"("})", true},
      {"the sequence as a string", R"({"sequence":"2026111702","sha256":")" + new_sha + R"("})", false},
      {"another sequence", R"({"sequence":2026111701,"sha256":")" + new_sha + R"("})", false},
      {"the digest in upper case", R"({"sequence":2026111702,"sha256":")" + upper(new_sha) + R"("})", false},
      {"not JSON", "{", false},
      {"no acknowledgement", std::nullopt, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished run leaves result.json and a backup or a failed copy behind, which would disturb
    // the next case, so each gets its own folder: run-0, run-1 and so on.
    root_ = folders_.test_root() / ("run-" + std::to_string(run++));
    staging_ = root_ / "staging" / "s1";
    target_ = root_ / self_update::kManagedLauncherName;
    fs::create_directories(staging_);
    // The same program as in SetUp, so old_sha_ from there still holds for this copy.
    copy_over(KESTROVA_FAKE_CLIENT, target_);
    make_executable(target_);
    stage(new_launcher);
    // An earlier rollback's record moves aside for this release's.
    const std::string earlier = R"({"sequence":2026111700,"sha256":")" + sha256_of("earlier") + R"("})";
    write_text(root_ / "rejected.json", earlier);
    if (c.healthy) write_text(staging_ / "healthy.json", *c.healthy);

    const auto parent = start_parent();
    const fs::path job = write_job(parent_->pid(), parent.created, old_sha_, /*fail_health=*/true);
    auto got = run_helper(job);
    // A rollback counts as success for the helper too; the difference between the two outcomes is
    // found only in result.json.
    ASSERT_TRUE(got) << got.error();
    const core::Json result = parse(read_text(staging_ / "result.json"));

    if (c.kept) {
      // The whole object is compared, so an extra key in the result would fail as well.
      EXPECT_EQ(result, (core::Json{{"sha256", new_sha}, {"status", "UPDATED"}, {"version", "0.4.6"}}));
      EXPECT_EQ(self_update::sha256_file(target_).value(), new_sha);
      // The old launcher stays as the backup after a successful update.
      EXPECT_EQ(self_update::sha256_file(staging_ / "previous.exe").value(), old_sha_);
      EXPECT_EQ(read_text(root_ / "rejected.json"), earlier);
      EXPECT_FALSE(fs::exists(staging_ / "failed.exe"));
    } else {
      EXPECT_EQ(result,
                (core::Json{{"reason", "New launcher did not acknowledge startup"}, {"status", "ROLLED_BACK"}}));
      EXPECT_EQ(self_update::sha256_file(target_).value(), old_sha_) << "the previous launcher is not back";
      // On a rollback the two files trade places again: the refused launcher is kept as failed.exe
      // and the backup moves back to the managed path, so previous.exe is gone.
      EXPECT_EQ(self_update::sha256_file(staging_ / "failed.exe").value(), new_sha);
      EXPECT_FALSE(fs::exists(staging_ / "previous.exe"));
      EXPECT_EQ(read_text(staging_ / "previous-rejected.json"), earlier);
      // Names the refused release by sequence and digest. The exact text is checked: two-space
      // indentation and no line break at the end.
      EXPECT_EQ(read_text(root_ / "rejected.json"),
                "{\n  \"sequence\": 2026111702,\n  \"sha256\": \"" + new_sha + "\"\n}");
      // The previous launcher is started again, in the fixture's way.
      std::string runs;
      // The restarted launcher notes its command line in its own time, so the file is polled until
      // the rollback switch appears in it.
      EXPECT_TRUE(eventually([&] {
        runs = read_text(root_ / "fake-client-runs.jsonl");
        return runs.find(core::command_line::kFixtureRollback) != std::string::npos;
      })) << runs;
      EXPECT_NE(runs.find(core::utf8_from_path(job)), std::string::npos) << runs;
    }
    // After a rollback the restarted copy is not the child held in parent_, so the exit file has
    // to end it. This must happen before root_ moves on to the next run.
    write_text(root_ / "fake-client-exit", "");
    EXPECT_TRUE(eventually([&] { return !runs_from(target_); })) << "a launcher copy is still running";
    parent_.reset();
  }
}

// Here the rollback comes from the failed start itself. No healthy.json is planted, and the digest
// and signature match because SetUp staged executable_.
TEST_F(Helper, NewLauncherThatCannotStartIsRolledBack) {
  // The staged file passes every check but is no program the system can run.
  const auto parent = start_parent();
  const fs::path job = write_job(parent_->pid(), parent.created, old_sha_);
  auto got = run_helper(job);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(parse(read_text(staging_ / "result.json"))["status"], "ROLLED_BACK");
  EXPECT_EQ(self_update::sha256_file(target_).value(), old_sha_);
  // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary bytes.
  EXPECT_TRUE(read_text(staging_ / "failed.exe") == executable_);
  EXPECT_EQ(parse(read_text(root_ / "rejected.json")), (core::Json{{"sequence", kNewerSequence}, {"sha256", sha_}}));
  // There was no earlier rejected.json in this run, so there is nothing to move aside.
  EXPECT_FALSE(fs::exists(staging_ / "previous-rejected.json"));
}

}  // namespace
}  // namespace self_update_test
