#pragma once

#include <webkit2/webkit2.h>

namespace k4::host {

/// Limits the web view's context menu to text editing: in an editable field it offers cut, copy,
/// paste and select all (as WebKit enables them); anywhere else no menu opens at all, so there is
/// no Back, Reload or Inspect in an application window.
void limitContextMenuToTextEditing(WebKitWebView* view);

/// Removes from `menu` every item but cut, copy, paste and select all. Returns whether a menu
/// should open: only in an editable field, and only with something left in it.
bool keepTextEditingItems(WebKitContextMenu* menu, bool editable);

}  // namespace k4::host
