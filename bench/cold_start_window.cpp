// The anchor of the cold start bench: the least a WebKitGTK 4.1 window does
// to run a script, a GTK 3 window whose web view loads one line of HTML that
// logs a mark (the page's console goes to the standard streams).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<script>console.log('MAELO-FIRST-SCRIPT');"
                           "addEventListener('DOMContentLoaded',()=>console.log('MAELO-DOM-READY'))</script>", nullptr);
  gtk_main();
  return 0;
}
