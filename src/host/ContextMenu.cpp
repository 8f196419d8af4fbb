/*
 * Filters the web view's context menu just before it opens: the signal handler learns from the hit
 * test whether the click landed in an editable field, strips the menu accordingly, and blocks it
 * when nothing is left.
 */
#include "host/ContextMenu.h"

#include <vector>

namespace k4::host {
namespace {

// Separators and custom items carry none of these four actions, so they are removed too.
bool isTextEditingAction(WebKitContextMenuAction action) {
  return action == WEBKIT_CONTEXT_MENU_ACTION_CUT || action == WEBKIT_CONTEXT_MENU_ACTION_COPY ||
         action == WEBKIT_CONTEXT_MENU_ACTION_PASTE || action == WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // Without a hit test result the spot counts as not editable, so the menu is emptied and stays
  // closed.
  const bool editable = hit && webkit_hit_test_result_context_is_editable(hit);
  // TRUE stops the menu from opening.
  return keepTextEditingItems(menu, editable) ? FALSE : TRUE;
}

}  // namespace

bool keepTextEditingItems(WebKitContextMenu* menu, bool editable) {
  if (!editable) {
    webkit_context_menu_remove_all(menu);
    return false;
  }
  std::vector<WebKitContextMenuItem*> unwanted;
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (!isTextEditingAction(webkit_context_menu_item_get_stock_action(entry))) unwanted.push_back(entry);
  }
  // Removing drops the menu's reference; the list is not walked while it changes.
  for (WebKitContextMenuItem* entry : unwanted) webkit_context_menu_remove(menu, entry);
  return webkit_context_menu_get_n_items(menu) > 0;
}

void limitContextMenuToTextEditing(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
}

}  // namespace k4::host
