// libtamo-archive.so: libarchive's reading of a tar.gz in memory and its safe writing to
// disk, behind the module's C table.
#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <string>

#include "archive_api.h"

// Owns one unpacking run: the reader over the archive in memory and the writer to disk. `entry` is
// not freed here because it belongs to the reader, which reuses it on each call of next. The null
// checks let open delete a half-built object when one of the two could not be created.
struct tamo_tar {
  archive* in = nullptr;
  archive* out = nullptr;
  archive_entry* entry = nullptr;
  ~tamo_tar() {
    if (in) archive_read_free(in);
    if (out) archive_write_free(out);
  }
};

namespace {

// Copies at most size - 1 bytes and always terminates them: with a buffer of 8 bytes, a longer
// message keeps its first 7. A null text gives an empty message.
void put_error(const char* text, char* error, std::size_t size) {
  if (error == nullptr || size == 0) return;
  const std::string t = text ? text : "";
  const std::size_t n = std::min(t.size(), size - 1);
  std::memcpy(error, t.data(), n);
  error[n] = '\0';
}

// Sets *tar only at the very end, so a caller sees null after every failure. The functions of the
// table are noexcept because no exception may cross the C interface.
int open(const void* data, size_t size, tamo_tar** tar) noexcept {
  *tar = nullptr;
  auto* t = new (std::nothrow) tamo_tar();
  if (!t) return TAMO_TAR_CANNOT_START;
  t->in = archive_read_new();
  t->out = archive_write_disk_new();
  if (!t->in || !t->out) {
    delete t;
    return TAMO_TAR_CANNOT_START;
  }
  archive_read_support_filter_gzip(t->in);
  archive_read_support_format_tar(t->in);
  // Without ARCHIVE_EXTRACT_PERM the process's umask would be applied to the modes passed to
  // write_header.
  archive_write_disk_set_options(t->out, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                             ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(t->in, data, size) != ARCHIVE_OK) {
    delete t;
    return TAMO_TAR_NOT_TAR_GZ;
  }
  *tar = t;
  return TAMO_TAR_OPEN_OK;
}

// Fills `e` from the reader's current entry, which the writing functions then work on; e->path
// points into that entry.
int next(tamo_tar* t, tamo_tar_entry* e) noexcept {
  const int r = archive_read_next_header(t->in, &t->entry);
  if (r == ARCHIVE_EOF) return 0;
  // A mere warning from libarchive counts as damage too, so a doubtful header ends the run.
  if (r != ARCHIVE_OK) return -1;
  const auto type = archive_entry_filetype(t->entry);
  e->path = archive_entry_pathname(t->entry);
  e->type = type == AE_IFREG ? TAMO_TAR_FILE : type == AE_IFDIR ? TAMO_TAR_FOLDER : TAMO_TAR_OTHER;
  e->hardlink = archive_entry_hardlink(t->entry) != nullptr;
  e->perm = static_cast<unsigned>(archive_entry_perm(t->entry));
  e->size_is_set = archive_entry_size_is_set(t->entry);
  e->size = archive_entry_size(t->entry);
  return 1;
}

// Changes the current entry in place before creating it, so the caller decides the target and the
// mode while size and type stay the archive's. Text obtained earlier through e->path must not be
// relied on afterwards.
int write_header(tamo_tar* t, const char* path, unsigned perm, char* error, size_t error_size) noexcept {
  archive_entry_set_perm(t->entry, static_cast<mode_t>(perm));
  archive_entry_set_pathname(t->entry, path);
  if (archive_write_header(t->out, t->entry) == ARCHIVE_OK) return 0;
  put_error(archive_error_string(t->out), error, error_size);
  return -1;
}

// The block points into the reader's own buffer, so it has to be written before the next read.
int read_block(tamo_tar* t, const void** data, size_t* size, int64_t* offset) noexcept {
  la_int64_t at = 0;
  const int r = archive_read_data_block(t->in, data, size, &at);
  *offset = at;
  if (r == ARCHIVE_OK) return 1;
  return r == ARCHIVE_EOF ? 0 : -1;
}

// Passes the offset on from read_block, since the blocks of a sparse file may leave gaps between
// them.
int write_block(tamo_tar* t, const void* data, size_t size, int64_t offset, char* error, size_t error_size) noexcept {
  if (archive_write_data_block(t->out, data, size, offset) == ARCHIVE_OK) return 0;
  put_error(archive_error_string(t->out), error, error_size);
  return -1;
}

int finish_entry(tamo_tar* t, char* error, size_t error_size) noexcept {
  if (archive_write_finish_entry(t->out) == ARCHIVE_OK) return 0;
  put_error(archive_error_string(t->out), error, error_size);
  return -1;
}

// libarchive may put off folder attributes until the close, so its result counts as part of the
// extraction.
int close(tamo_tar* t) noexcept { return archive_write_close(t->out) == ARCHIVE_OK ? 0 : -1; }

void free_tar(tamo_tar* t) noexcept { delete t; }

// Filled by position, in the field order of tamo_archive_api. All eight signatures differ, so a
// swapped pair does not compile.
constexpr tamo_archive_api kApi{TAMO_ARCHIVE_API_VERSION, open,        next,  write_header, read_block,
                                write_block,              finish_entry, close, free_tar};

}  // namespace

// A program built for another table version gets null instead of a table whose fields it would
// misread.
extern "C" __attribute__((visibility("default"))) const void* tamo_module_entry(uint32_t version) {
  return version == TAMO_ARCHIVE_API_VERSION ? &kApi : nullptr;
}
