/*
 * Goes through the manifest in order and sorts its entries into those that can stay and those to
 * download, reporting each step as it goes. check_entries keeps the running byte count and the
 * list of pending entries, while EntryCheck takes one entry from the pause gate through the
 * survey's finding to decide_entry, which is handed a callback for hashing the file. All reports
 * go through one shared record, so an entry's fixed fields must be set before its first report.
 * The first error ends the walk.
 */
#include "updater/check_phase.hpp"

#include <charconv>
#include <chrono>
#include <iterator>

#include "core/utf8_path.hpp"
#include "updater/local_checks.hpp"

namespace updater {
namespace {

constexpr auto kHashReportInterval = std::chrono::milliseconds(100);

// The longest 64-bit number has 20 digits, so the buffer is large enough and the conversion needs
// no error check.
void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, end);
}

const char* operation_of(Finding finding) {
  switch (finding) {
    case Finding::missing:
      return "missing";
    case Finding::preserving:
      return "preserving";
    case Finding::size_mismatch:
      return "size-mismatch";
    case Finding::cached:
      return "cached";
    case Finding::must_read:
    case Finding::read:
      break;
  }
  return nullptr;  // the reads report "hashing" as they go
}

// The check of one entry with its reports. The reports of a check are
// written into one record that every entry reuses: a large client's check
// sends tens of thousands of them.
class EntryCheck {
 public:
  EntryCheck(Updater& updater, const Manifest& manifest, std::uint64_t total_bytes, UpdateProgress& record)
      : updater_(updater), manifest_(manifest), total_bytes_(total_bytes), record_(record) {}

  // Entry `index`, whose predecessors add up to `completed_before` bytes.
  core::Result<Verdict> run(std::size_t index, std::uint64_t completed_before, FileSurvey& survey, bool force) {
    index_ = index;
    completed_before_ = completed_before;
    const Entry& entry = manifest_.files[index];
    RETURN_IF_ERROR(updater_.pause_gate());
    const SurveyedFile& found = survey.at(index);
    start_record(entry);
    if (!found.status) {
      // The status names this entry and the part of its path that stopped
      // the job (a link), not the entry checked before it.
      record_.destination = found.refused.empty() ? found.local : core::utf8_from_path(found.refused);
      report("checking", 0, index);
      return core::fail(found.status.error());
    }
    record_.destination.assign(found.local);
    report("checking", 0, index);
    ASSIGN_OR_RETURN(Verdict verdict,
                     decide_entry(entry, found.leaf, found.local, found.record, force,
                                  [&](const FileStamp& before) { return read(survey, before); }));
    if (const char* operation = operation_of(verdict.finding)) {
      // A preserved or cached file counts in full at once, as nothing is read for it; a missing
      // file or one of the wrong size stays at 0 until the closing report.
      const bool counts_bytes = verdict.finding == Finding::preserving || verdict.finding == Finding::cached;
      report(operation, counts_bytes ? entry.size : 0, index);
    }
    // The bytes measure checking, not downloading, so an entry that needs an update counts in full
    // too. With sizes 10, 20 and 30, the last entry closes at 30 + 30 = 60 bytes and 3 checked
    // files.
    report(verdict.up_to_date ? "checked" : "update-required", entry.size, index + 1);
    return verdict;
  }

 private:
  // Brackets the survey's own progress calls with a report at 0 and one at the full size taken
  // from the stamp. A failed read gets no closing report, and its error goes back through
  // decide_entry's callback.
  core::Result<FileDigest> read(FileSurvey& survey, const FileStamp& before) {
    report("hashing", 0, index_);
    auto digest = survey.digest(index_, kHashReportInterval, [&](std::uint64_t done) {
      report("hashing", done, index_);
    });
    if (digest) report("hashing", before.size, index_);
    return digest;
  }

  // The fields that stay the same for all reports of this entry.
  void start_record(const Entry& entry) {
    UpdateProgress& p = record_;
    p.stage = "checking";
    p.file = entry.path;
    p.file_total_bytes = entry.size;
    p.total_files = manifest_.files.size();
    p.total_bytes = total_bytes_;
    p.version = manifest_.version;
    p.message = "Fájlok ellenőrzése: ";
    // Counts the entries finished before this one: of 5 files, the first shows 0/5 and the last
    // 4/5.
    append_number(p.message, index_);
    p.message += '/';
    append_number(p.message, manifest_.files.size());
  }

  void report(const char* operation, std::uint64_t file_completed, std::uint64_t checked) {
    UpdateProgress& p = record_;
    p.operation = operation;
    p.file_completed_bytes = file_completed;
    p.checked_files = checked;
    p.completed_bytes = completed_before_ + file_completed;
    updater_.emit_progress(p);
  }

  Updater& updater_;
  const Manifest& manifest_;
  std::uint64_t total_bytes_;
  UpdateProgress& record_;
  std::size_t index_ = 0;
  std::uint64_t completed_before_ = 0;
};

}  // namespace

core::Result<std::vector<Entry>> check_entries(Updater& updater, const Manifest& manifest, bool force,
                                               FileSurvey& survey, Cache& cache, bool& cache_changed) {
  std::uint64_t total_bytes = 0;
  for (const auto& e : manifest.files) total_bytes += e.size;
  std::vector<Entry> pending;
  std::uint64_t completed = 0;
  UpdateProgress record;
  EntryCheck check(updater, manifest, total_bytes, record);
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    ASSIGN_OR_RETURN(Verdict verdict, check.run(i, completed, survey, force));
    // The record goes into the caller's cache at once, so it stays there even if a later entry
    // fails. The flag is only ever set here, never cleared, so the caller must start it as false.
    if (verdict.record) {
      cache[manifest.files[i].path] = std::move(*verdict.record);
      cache_changed = true;
    }
    if (!verdict.up_to_date) pending.push_back(manifest.files[i]);
    completed += manifest.files[i].size;
  }
  return pending;
}

}  // namespace updater
