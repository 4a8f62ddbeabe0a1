/* The interface of libtamo-archive.so, the module that holds libarchive for unpacking
 * update packages: a tar.gz held in memory, read entry by entry and written to disk with
 * libarchive's safe extraction (no ".." in paths, no writing through symbolic links,
 * permissions as given, nothing overwritten). Plain C: the table the program gets from
 * tamo_module_entry(TAMO_ARCHIVE_API_VERSION). Text errors are written NUL-terminated into
 * the caller's buffer, cut to its size. */
#ifndef TAMO_ARCHIVE_MODULE_API_H
#define TAMO_ARCHIVE_MODULE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAMO_ARCHIVE_MODULE_FILE "libtamo-archive.so"
#define TAMO_ARCHIVE_API_VERSION 1u

typedef struct tamo_tar tamo_tar;

enum { TAMO_TAR_FILE = 1, TAMO_TAR_FOLDER = 2, TAMO_TAR_OTHER = 3 };

typedef struct tamo_tar_entry {
  const char* path; /* as the archive names it; valid until the next call */
  int type;         /* TAMO_TAR_* */
  int hardlink;     /* nonzero for a hard link */
  unsigned perm;    /* the permission bits */
  int size_is_set;
  int64_t size;
} tamo_tar_entry;

enum { TAMO_TAR_OPEN_OK = 0, TAMO_TAR_CANNOT_START = 1, TAMO_TAR_NOT_TAR_GZ = 2 };

typedef struct tamo_archive_api {
  uint32_t version; /* TAMO_ARCHIVE_API_VERSION */

  /* A reader over the `size` bytes at `data` (kept by the caller until free) and a
   * writer to disk, in *tar; TAMO_TAR_* otherwise. */
  int (*open)(const void* data, size_t size, tamo_tar** tar);
  /* 1 and the next entry; 0 at the end; -1 when the archive is damaged. */
  int (*next)(tamo_tar* tar, tamo_tar_entry* entry);
  /* Creates the current entry at `path` with `perm`: 0, or -1 with the reason. */
  int (*write_header)(tamo_tar* tar, const char* path, unsigned perm, char* error, size_t error_size);
  /* 1 and the next block of the current entry's data; 0 at its end; -1 when damaged. */
  int (*read_block)(tamo_tar* tar, const void** data, size_t* size, int64_t* offset);
  int (*write_block)(tamo_tar* tar, const void* data, size_t size, int64_t offset, char* error, size_t error_size);
  int (*finish_entry)(tamo_tar* tar, char* error, size_t error_size);
  /* Ends the writing: 0, or -1. */
  int (*close)(tamo_tar* tar);
  void (*free)(tamo_tar* tar);
} tamo_archive_api;

#ifdef __cplusplus
}
#endif

#endif
