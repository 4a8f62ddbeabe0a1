/* The interface of libtamo-http.so, the module that holds everything over libcurl: the
 * recorder's transport (its commands as JSON text) and the blocking https GET of the
 * update feed and packages. Plain C: the table the program gets from
 * tamo_module_entry(TAMO_HTTP_API_VERSION). No function throws; text errors are written
 * NUL-terminated into the caller's buffer, cut to its size. */
#ifndef TAMO_HTTP_MODULE_API_H
#define TAMO_HTTP_MODULE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAMO_HTTP_MODULE_FILE "libtamo-http.so"
#define TAMO_HTTP_API_VERSION 1u

/* Receives a text (a JSON answer or event); it is valid during the call only. */
typedef void (*tamo_http_text_fn)(void* context, const char* text, size_t size);
/* Receives a piece of a GET's answer and the announced length (-1: unknown);
 * returns 0 to go on, anything else to stop the transfer. */
typedef int (*tamo_http_data_fn)(void* context, const char* data, size_t size, int64_t total);

typedef struct tamo_http_get_options {
  const char* url;
  const char* protocols;     /* libcurl's list, for the URL and every redirect: "https" */
  const char* ca_file;       /* "" or null: the system's trusted certificates */
  long max_redirects;        /* 0: none followed */
  long connect_timeout_s;
  int64_t total_timeout_ms;  /* the whole transfer at most this long; 0: no limit */
  uint64_t low_speed_bytes;  /* under this many bytes per second (at least 1) ... */
  long low_speed_time_s;     /* ... for this long ends the transfer */
  uint64_t max_bytes;        /* a larger announced size ends the transfer */
} tamo_http_get_options;

enum {
  TAMO_HTTP_GET_OK = 0,
  TAMO_HTTP_GET_FAILED = 1,    /* reason in error */
  TAMO_HTTP_GET_TOO_LARGE = 2, /* the announced size is above max_bytes */
  TAMO_HTTP_GET_STOPPED = 3,   /* the data function asked to stop */
  TAMO_HTTP_GET_TIMED_OUT = 4, /* too slow or too long; reason in error */
};

typedef struct tamo_http_api {
  uint32_t version; /* TAMO_HTTP_API_VERSION */

  /* "request": its answer {"status","body"} handed to `out`; waits at most wait_ms. */
  void (*request)(const char* args_json, size_t args_size, int64_t wait_ms, tamo_http_text_fn out, void* context);
  /* "uploadFile": 0 and {"ok":true} to `out` once queued; -1 when it is refused. */
  int (*upload_file)(const char* args_json, size_t args_size, tamo_http_text_fn out, void* context);
  /* Where upload events go (on the transport's thread); null removes it. */
  void (*set_upload_sink)(tamo_http_text_fn sink, void* context);

  /* A blocking GET, TLS verified; the HTTP status in *status when it ran. */
  int (*get)(const tamo_http_get_options* options, tamo_http_data_fn data, void* context, long* status,
             char* error, size_t error_size);
} tamo_http_api;

#ifdef __cplusplus
}
#endif

#endif
