/*
 * Runs keepTextEditingItems on real WebKit menus built in memory, without a web view. A menu is
 * filled from stock actions, the function edits it in place, and the remaining actions are read
 * back in menu order. Its return value is checked too: true only when the spot is editable and
 * something is left to show.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/ContextMenu.h"

namespace k4::host {
namespace {

std::vector<WebKitContextMenuAction> actionsOf(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> actions;
  // The list still belongs to the menu, so it is walked here and not freed.
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
    actions.push_back(webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(item->data)));
  return actions;
}

// What WebKit offers in a text field and on the page itself, roughly.
WebKitContextMenu* menuWith(std::initializer_list<WebKitContextMenuAction> actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  // A new item carries a floating reference that the menu takes over, so unreffing the menu is the
  // only cleanup a test needs.
  for (auto action : actions) webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
  return menu;
}

TEST(ContextMenu, OnlyTextEditingItemsAndOnlyInEditableFields) {
  const auto all = {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,       WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
                    WEBKIT_CONTEXT_MENU_ACTION_CUT,           WEBKIT_CONTEXT_MENU_ACTION_COPY,
                    WEBKIT_CONTEXT_MENU_ACTION_PASTE,         WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,    WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
                    WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI};
  WebKitContextMenu* field = menuWith(all);
  EXPECT_TRUE(keepTextEditingItems(field, true));
  // Ten actions go in and four stay, in their old order. Delete, input methods and emoji go too,
  // although they also concern text.
  EXPECT_EQ(actionsOf(field), (std::vector<WebKitContextMenuAction>{
                                  WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                  WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  g_object_unref(field);

  WebKitContextMenu* page = menuWith(all);
  EXPECT_FALSE(keepTextEditingItems(page, false));
  g_object_unref(page);

  WebKitContextMenu* nothingLeft = menuWith({WEBKIT_CONTEXT_MENU_ACTION_RELOAD});
  EXPECT_FALSE(keepTextEditingItems(nothingLeft, true));
  g_object_unref(nothingLeft);
}

}  // namespace
}  // namespace k4::host
