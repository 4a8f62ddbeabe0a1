/* The anchor of bench/startup and bench/idle: a bare WebKitGTK 4.1 window that shows a
 * start page, set up as Tamo sets up its own (web-content sandbox on, the browser cache
 * model, the page served from a "tamo:" scheme registered secure), and nothing else.
 *   bare_webkit FOLDER USER_AGENT
 * serves tamo://localhost/NAME from FOLDER/NAME and opens tamo://localhost/index.html; a
 * page that fails to load is replaced by the start page's offline form, as Tamo does. */
#include <webkit2/webkit2.h>

static const char* folder;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* name = g_path_get_basename(path && *path ? path : "/index.html");
  gchar* file = g_build_filename(folder, name, NULL);
  gchar* bytes = NULL;
  gsize size = 0;
  GError* error = NULL;
  if (!g_file_get_contents(file, &bytes, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* in = g_memory_input_stream_new_from_data(bytes, (gssize)size, g_free);
    const char* type = g_str_has_suffix(name, ".svg") ? "image/svg+xml" : "text/html";
    webkit_uri_scheme_request_finish(request, in, (gint64)size, type);
    g_object_unref(in);
  }
  g_free(file);
  g_free(name);
}

static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  (void)event;
  (void)error;
  (void)data;
  if (g_str_has_prefix(uri, "tamo:")) return FALSE;
  webkit_web_view_load_uri(view, "tamo://localhost/index.html?offline=1");
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    g_printerr("usage: bare_webkit FOLDER USER_AGENT\n");
    return 2;
  }
  folder = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  webkit_web_context_register_uri_scheme(ctx, "tamo", serve, NULL, NULL);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "tamo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "tamo");
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  webkit_settings_set_user_agent(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), argv[2]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "tamo://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
