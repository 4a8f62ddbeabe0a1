/*
 * Gives out a lock in order of arrival and keeps each recording's manifest in a folder named by
 * its meeting id. A caller of the lock takes the next ticket and waits until it is served. Saving
 * goes through the folder lookup, so an id that is not a GUID is refused before it becomes part of
 * a path.
 */
#include "tamo_recorder/state.hpp"

#include "base/fs.hpp"
#include "recorder_core/check.hpp"

namespace tamo_recorder {

void Gate::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void Gate::unlock() {
  std::lock_guard lock(mu_);
  ++serving_;
  // Each waiter checks for its own ticket, so all are woken; waking one could pick a thread whose
  // turn has not come.
  cv_.notify_all();
}

std::optional<std::filesystem::path> recording_dir(const std::filesystem::path& root,
                                                   std::string_view meeting_id) {
  if (!recorder_core::check::is_guid(meeting_id)) return std::nullopt;
  return root / std::string(meeting_id);
}

std::expected<void, std::error_code> save(const std::filesystem::path& root,
                                          const recorder_core::manifest::Manifest& m) {
  auto dir = recording_dir(root, m.meeting_id);
  if (!dir) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return base::write_atomic(*dir / std::string(recorder_core::manifest::FILE_NAME),
                            recorder_core::manifest::serialize(m));
}

}  // namespace tamo_recorder
